// Log lines on stderr: JSON objects when VECTOR_LOG_FORMAT=json (what the
// journal keeps and the engine reads back), else plain text. No line carries
// a secret: URLs are cut to scheme and host.
use std::io::Write;
use std::sync::OnceLock;

#[derive(Clone, Copy, PartialEq, PartialOrd)]
pub enum Level {
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
}

impl Level {
    fn name(self) -> &'static str {
        match self {
            Level::Debug => "DEBUG",
            Level::Info => "INFO",
            Level::Warn => "WARN",
            Level::Error => "ERROR",
        }
    }
}

struct Settings {
    json: bool,
    min: Level,
}

fn settings() -> &'static Settings {
    static S: OnceLock<Settings> = OnceLock::new();
    S.get_or_init(|| {
        let json = std::env::var("VECTOR_LOG_FORMAT").map_or(false, |v| v.eq_ignore_ascii_case("json"));
        let min = match std::env::var("VECTOR_LOG").unwrap_or_default().to_ascii_lowercase().as_str() {
            "debug" | "trace" => Level::Debug,
            "warn" => Level::Warn,
            "error" => Level::Error,
            _ => Level::Info,
        };
        Settings { json, min }
    })
}

// The component a line is about.
#[derive(Clone, Debug)]
pub struct Span {
    pub id: String,
    pub kind: &'static str,
    pub typ: &'static str,
}

pub fn log(level: Level, target: &str, span: Option<&Span>, message: &str, error: Option<&str>) {
    let s = settings();
    if level < s.min {
        return;
    }
    let now = chrono::Utc::now().to_rfc3339_opts(chrono::SecondsFormat::Micros, true);
    let line = if s.json {
        let mut o = serde_json::Map::new();
        o.insert("timestamp".into(), now.into());
        o.insert("level".into(), level.name().into());
        o.insert("message".into(), message.into());
        if let Some(e) = error {
            o.insert("error".into(), e.into());
        }
        o.insert("target".into(), target.into());
        if let Some(sp) = span {
            let mut m = serde_json::Map::new();
            m.insert("component_id".into(), sp.id.clone().into());
            m.insert("component_kind".into(), sp.kind.into());
            m.insert("component_type".into(), sp.typ.into());
            m.insert("name".into(), sp.kind.into());
            o.insert("span".into(), serde_json::Value::Object(m));
        }
        serde_json::Value::Object(o).to_string()
    } else {
        let mut l = format!("{now} {:>5} {target}", level.name());
        if let Some(sp) = span {
            l.push_str(&format!("{{component_kind=\"{}\" component_id={} component_type={}}}", sp.kind, sp.id, sp.typ));
        }
        l.push_str(": ");
        l.push_str(message);
        if let Some(e) = error {
            l.push_str(&format!(" error={e}"));
        }
        l
    };
    let mut err = std::io::stderr().lock();
    let _ = writeln!(err, "{line}");
}

pub fn info(target: &str, span: Option<&Span>, message: &str) {
    log(Level::Info, target, span, message, None)
}
pub fn warn(target: &str, span: Option<&Span>, message: &str, error: &str) {
    log(Level::Warn, target, span, message, Some(error))
}
pub fn error(target: &str, span: Option<&Span>, message: &str, error: &str) {
    log(Level::Error, target, span, message, Some(error))
}

// scheme://host[:port] of a URL, without credentials, path or query.
pub fn redact_url(url: &str) -> String {
    let (scheme, rest) = match url.split_once("://") {
        Some((s, r)) => (s, r),
        None => return "(not a URL)".into(),
    };
    let host = rest.split(['/', '?', '#']).next().unwrap_or("");
    let host = host.rsplit('@').next().unwrap_or("");
    format!("{scheme}://{host}")
}
