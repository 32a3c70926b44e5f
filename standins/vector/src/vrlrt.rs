// The remap language: the crate's standard library less `http_request` (no
// outbound calls from a pipeline), plus the event-secret functions that live
// in Vector rather than in the crate.
use std::sync::{Arc, OnceLock};

use vrl::compiler::prelude::*;
use vrl::compiler::runtime::{Runtime, Terminate};
use vrl::compiler::state::RuntimeState;
use vrl::compiler::{compile_with_state, CompileConfig, Program, TargetValue, TimeZone, TypeState};
use vrl::diagnostic::Formatter;
use vrl::value::{ObjectMap, Secrets, Value};

pub fn functions() -> &'static [Box<dyn Function>] {
    static FNS: OnceLock<Vec<Box<dyn Function>>> = OnceLock::new();
    FNS.get_or_init(|| {
        let mut fns: Vec<Box<dyn Function>> = vrl::stdlib::all()
            .into_iter()
            .filter(|f| f.identifier() != "http_request")
            .collect();
        fns.push(Box::new(GetSecret));
        fns.push(Box::new(SetSecret));
        fns.push(Box::new(RemoveSecret));
        fns
    })
}

// A compiled program, and for a program that only compares a top-level
// field with a plain string (a route condition), that field and string.
pub struct Compiled {
    pub program: Program,
    pub field_eq: Option<(String, bytes::Bytes)>,
}

impl Compiled {
    // The program's verdict without running it, where it is such a comparison.
    pub fn field_eq_matches(&self, event: &Value) -> Option<bool> {
        let (field, want) = self.field_eq.as_ref()?;
        Some(match event {
            Value::Object(m) => match m.get(field.as_str()) {
                Some(Value::Bytes(b)) => b == want,
                Some(Value::String(s)) => s.as_bytes() == want,
                _ => false,
            },
            _ => false,
        })
    }
}

// `.name == "text"` with a plain name and a string without escapes.
fn field_eq(source: &str) -> Option<(String, bytes::Bytes)> {
    let rest = source.trim().strip_prefix('.')?;
    let end = rest.find(|c: char| !(c.is_ascii_alphanumeric() || c == '_')).unwrap_or(rest.len());
    let (field, rest) = rest.split_at(end);
    if field.is_empty() || field.as_bytes()[0].is_ascii_digit() {
        return None;
    }
    let lit = rest.trim_start().strip_prefix("==")?.trim_start().strip_prefix('"')?.strip_suffix('"')?;
    if lit.chars().any(|c| c == '"' || c == '\\' || c == '{' || c == '}' || c.is_control()) {
        return None;
    }
    Some((field.to_string(), bytes::Bytes::copy_from_slice(lit.as_bytes())))
}

// Compiles with the event typed as an object of unknown fields. Errors are
// the crate's diagnostics as plain text.
pub fn compile(source: &str) -> Result<Arc<Compiled>, String> {
    let state = TypeState::default();
    match compile_with_state(source, functions(), &state, CompileConfig::default()) {
        Ok(result) => Ok(Arc::new(Compiled { program: result.program, field_eq: field_eq(source) })),
        Err(diagnostics) => Err(Formatter::new(source, diagnostics).to_string()),
    }
}

pub enum Outcome {
    Value(Value),
    Abort(String),
    Error(String),
}

pub struct Event {
    pub value: Value,
    pub metadata: Value,
    pub secrets: Secrets,
}

impl Event {
    pub fn new(value: Value) -> Self {
        Event { value, metadata: Value::Object(ObjectMap::new()), secrets: Secrets::new() }
    }
    pub fn clone_event(&self) -> Self {
        Event { value: self.value.clone(), metadata: self.metadata.clone(), secrets: self.secrets.clone() }
    }
}

// Runs a program over one event in place; the event keeps whatever the
// program did to it before an error or abort.
pub fn run(compiled: &Compiled, runtime: &mut Runtime, event: Event) -> (Event, Outcome) {
    let mut target = TargetValue { value: event.value, metadata: event.metadata, secrets: event.secrets };
    let tz = TimeZone::default();
    let result = runtime.resolve(&mut target, &compiled.program, &tz);
    runtime.clear();
    let outcome = match result {
        Ok(v) => Outcome::Value(v),
        Err(Terminate::Abort(e)) => Outcome::Abort(one_line(&e.to_string())),
        Err(Terminate::Error(e)) => Outcome::Error(one_line(&e.to_string())),
        Err(Terminate::Interrupted) => Outcome::Error("execution interrupted".into()),
    };
    (Event { value: target.value, metadata: target.metadata, secrets: target.secrets }, outcome)
}

pub fn new_runtime() -> Runtime {
    Runtime::new(RuntimeState::default())
}

fn one_line(s: &str) -> String {
    s.split('\n').map(str::trim_end).filter(|l| !l.is_empty()).collect::<Vec<_>>().join(" ")
}

pub fn json_to_value(v: serde_json::Value) -> Value {
    Value::from(v)
}

pub fn value_to_json_text(v: &Value) -> String {
    serde_json::to_string(v).unwrap_or_else(|_| "null".into())
}

// get_secret(key): the event secret, or null.
#[derive(Clone, Copy, Debug)]
struct GetSecret;
#[derive(Clone, Copy, Debug)]
struct SetSecret;
#[derive(Clone, Copy, Debug)]
struct RemoveSecret;

const KEY_PARAM: &[Parameter] = &[Parameter::required("key", kind::BYTES, "The name of the secret.")];
const SET_PARAMS: &[Parameter] = &[
    Parameter::required("key", kind::BYTES, "The name of the secret."),
    Parameter::required("secret", kind::BYTES, "The secret value."),
];

impl Function for GetSecret {
    fn identifier(&self) -> &'static str {
        "get_secret"
    }
    fn description(&self) -> &'static str {
        "Returns the value of the event secret of that name, or null."
    }
    fn category(&self) -> &'static str {
        "Event"
    }
    fn return_kind(&self) -> u16 {
        kind::BYTES | kind::NULL
    }
    fn parameters(&self) -> &'static [Parameter] {
        KEY_PARAM
    }
    fn examples(&self) -> &'static [Example] {
        &[]
    }
    fn compile(&self, _s: &TypeState, _c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
        Ok(GetSecretFn { key: args.required("key") }.as_expr())
    }
}
type Compiled2 = vrl::compiler::function::Compiled;

#[derive(Debug, Clone)]
struct GetSecretFn {
    key: Box<dyn Expression>,
}
impl FunctionExpression for GetSecretFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        let key = self.key.resolve(ctx)?;
        let key = key.try_bytes_utf8_lossy()?;
        Ok(ctx.target().get_secret(key.as_ref()).map_or(Value::Null, |s| Value::from(s.to_string())))
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::bytes().add_null().infallible()
    }
}

impl Function for SetSecret {
    fn identifier(&self) -> &'static str {
        "set_secret"
    }
    fn description(&self) -> &'static str {
        "Sets an event secret."
    }
    fn category(&self) -> &'static str {
        "Event"
    }
    fn return_kind(&self) -> u16 {
        kind::NULL
    }
    fn parameters(&self) -> &'static [Parameter] {
        SET_PARAMS
    }
    fn examples(&self) -> &'static [Example] {
        &[]
    }
    fn compile(&self, _s: &TypeState, _c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
        Ok(SetSecretFn { key: args.required("key"), secret: args.required("secret") }.as_expr())
    }
}
#[derive(Debug, Clone)]
struct SetSecretFn {
    key: Box<dyn Expression>,
    secret: Box<dyn Expression>,
}
impl FunctionExpression for SetSecretFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        let key = self.key.resolve(ctx)?;
        let key = key.try_bytes_utf8_lossy()?.into_owned();
        let secret = self.secret.resolve(ctx)?;
        let secret = secret.try_bytes_utf8_lossy()?.into_owned();
        ctx.target_mut().insert_secret(&key, &secret);
        Ok(Value::Null)
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::null().infallible().impure()
    }
}

impl Function for RemoveSecret {
    fn identifier(&self) -> &'static str {
        "remove_secret"
    }
    fn description(&self) -> &'static str {
        "Removes an event secret."
    }
    fn category(&self) -> &'static str {
        "Event"
    }
    fn return_kind(&self) -> u16 {
        kind::NULL
    }
    fn parameters(&self) -> &'static [Parameter] {
        KEY_PARAM
    }
    fn examples(&self) -> &'static [Example] {
        &[]
    }
    fn compile(&self, _s: &TypeState, _c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
        Ok(RemoveSecretFn { key: args.required("key") }.as_expr())
    }
}
#[derive(Debug, Clone)]
struct RemoveSecretFn {
    key: Box<dyn Expression>,
}
impl FunctionExpression for RemoveSecretFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        let key = self.key.resolve(ctx)?;
        let key = key.try_bytes_utf8_lossy()?.into_owned();
        ctx.target_mut().remove_secret(&key);
        Ok(Value::Null)
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::null().infallible().impure()
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    // The functions the engine's generated programs call.
    const USED: &[&str] = &[
        "compact", "contains", "del", "encode_json", "exists", "filter", "for_each", "from_unix_timestamp",
        "get", "includes", "ip_cidr_contains", "is_ipv4", "is_ipv6", "is_object", "is_string", "length",
        "merge", "now", "object", "parse_cef", "parse_csv", "parse_json", "parse_key_value", "parse_regex",
        "parse_syslog", "parse_timestamp", "parse_xml", "replace", "set", "sha2", "slice", "starts_with",
        "string", "to_float", "to_int", "to_string",
    ];

    fn want_json(want: &str) -> serde_json::Value {
        let w = want.trim();
        let inner = |p: &str| w.strip_prefix(p).and_then(|r| r.strip_suffix('\''));
        if let Some(t) = inner("t'") {
            let ts: chrono::DateTime<chrono::Utc> = t.parse().expect("a timestamp");
            return serde_json::Value::String(vrl::value::value::timestamp_to_string(&ts));
        }
        if let Some(s) = inner("s'") {
            return serde_json::Value::String(s.to_string());
        }
        if let Some(r) = inner("r'") {
            return serde_json::Value::String(r.replace("\\'", "'"));
        }
        serde_json::from_str(w).unwrap_or_else(|_| serde_json::Value::String(w.to_string()))
    }

    #[test]
    fn crate_examples_of_the_functions_in_use() {
        let mut ran = 0;
        for f in functions() {
            if !USED.contains(&f.identifier()) {
                continue;
            }
            for ex in f.examples() {
                if ex.skip {
                    continue;
                }
                let input = ex.input.map_or(serde_json::json!({}), |i| serde_json::from_str(i).unwrap());
                let compiled = compile(ex.source);
                let outcome = compiled.as_ref().map(|c| {
                    let mut rt = new_runtime();
                    run(c, &mut rt, Event::new(json_to_value(input))).1
                });
                match (ex.result, outcome) {
                    (Ok(want), Ok(Outcome::Value(got))) => {
                        if ex.deterministic {
                            let got: serde_json::Value = serde_json::from_str(&value_to_json_text(&got)).unwrap();
                            assert_eq!(got, want_json(want), "{}: {}", f.identifier(), ex.title);
                        }
                    }
                    (Err(_), Err(_)) | (Err(_), Ok(Outcome::Error(_))) | (Err(_), Ok(Outcome::Abort(_))) => {}
                    (want, Ok(Outcome::Error(e))) => panic!("{}: {}: want {want:?}, got error {e}", f.identifier(), ex.title),
                    (want, Ok(Outcome::Abort(e))) => panic!("{}: {}: want {want:?}, got abort {e}", f.identifier(), ex.title),
                    (want, Err(e)) => panic!("{}: {}: want {want:?}, does not compile: {e}", f.identifier(), ex.title),
                    (Err(want), Ok(Outcome::Value(v))) => {
                        panic!("{}: {}: want error {want}, got {}", f.identifier(), ex.title, value_to_json_text(&v))
                    }
                }
                ran += 1;
            }
        }
        assert!(ran > 60, "only {ran} examples ran");
    }

    #[test]
    fn field_comparisons_give_what_the_program_gives() {
        let events = [
            r#"{"sourcetype": "json"}"#,
            r#"{"sourcetype": "json "}"#,
            r#"{"sourcetype": "apache:access"}"#,
            r#"{"sourcetype": 1}"#,
            r#"{"sourcetype": ["json"]}"#,
            r#"{"sourcetype": {"json": true}}"#,
            r#"{"other": "json"}"#,
            r#"{}"#,
        ];
        let conditions = [
            (r#".sourcetype == "json""#, true),
            (r#"  .sourcetype=="apache:access"  "#, true),
            (r#".sourcetype == "1""#, true),
            (r#".sourcetype == "" "#, true),
            (r#".sourcetype == "json" || true"#, false),
            (r#".sourcetype == "js\u{6f}n""#, false),
            (r#".sourcetype != "json""#, false),
            (r#".a.b == "json""#, false),
        ];
        let mut rt = new_runtime();
        for (cond, fast) in conditions {
            let c = compile(cond).unwrap_or_else(|e| panic!("{cond}: {e}"));
            assert_eq!(c.field_eq.is_some(), fast, "{cond}");
            for ev in events {
                let v = json_to_value(serde_json::from_str(ev).unwrap());
                let Some(got) = c.field_eq_matches(&v) else { continue };
                let (_, outcome) = run(&c, &mut rt, Event::new(v));
                let want = matches!(outcome, Outcome::Value(Value::Boolean(true)));
                assert_eq!(got, want, "{cond} over {ev}");
            }
        }
    }

    #[test]
    fn no_outbound_requests() {
        assert!(functions().iter().all(|f| f.identifier() != "http_request"));
        assert!(compile("http_request(\"http://127.0.0.1:9/\")").is_err());
    }
}
