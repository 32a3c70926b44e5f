// Reads a configuration file into typed components and judges it: YAML, the
// options each component type knows and their types, inputs, secrets and
// every program. Each error names the component and the key.
use std::collections::{BTreeMap, HashMap, HashSet};
use std::path::{Path, PathBuf};
use std::sync::Arc;

use regex::Regex;
use serde_yaml::{Mapping, Value as Y};

use crate::vrlrt::{self, Compiled};

#[derive(Clone, Debug, PartialEq)]
pub struct Tls {
    pub enabled: bool,
    pub crt_file: String,
    pub key_file: String,
}

#[derive(Clone, Debug, PartialEq)]
pub enum Codec {
    Bytes,
    Json,
}

#[derive(Clone, Debug, PartialEq)]
pub enum Framing {
    Default,
    Newline,
    Bytes,
}

#[derive(Clone, Debug, PartialEq)]
pub struct Multiline {
    pub start_pattern: String,
    pub condition_pattern: String,
    pub mode: String,
    pub timeout_ms: u64,
}

#[derive(Clone)]
pub enum HttpAuth {
    None,
    Basic { user: String, password: String },
    Custom { source: String, program: Arc<Compiled> },
}

impl PartialEq for HttpAuth {
    fn eq(&self, o: &Self) -> bool {
        match (self, o) {
            (HttpAuth::None, HttpAuth::None) => true,
            (HttpAuth::Basic { user: a, password: b }, HttpAuth::Basic { user: c, password: d }) => a == c && b == d,
            (HttpAuth::Custom { source: a, .. }, HttpAuth::Custom { source: b, .. }) => a == b,
            _ => false,
        }
    }
}

#[derive(Clone, PartialEq)]
pub enum SourceKind {
    Hec { address: String, valid_tokens: Vec<String>, store_hec_token: bool, acks: Option<bool>, tls: Option<Tls> },
    Socket {
        mode: String,
        address: String,
        port_key: Option<String>,
        host_key: String,
        codec: Codec,
        framing: Framing,
        permit_origin: Option<Vec<cidr::IpCidr>>,
        connection_limit: Option<u32>,
        tls: Option<Tls>,
        tls_handshake_timeout_secs: u64,
        max_length: usize,
    },
    Http {
        address: String,
        path: String,
        strict_path: bool,
        method: String,
        codec: Codec,
        framing: Framing,
        auth: HttpAuth,
        tls: Option<Tls>,
        path_key: String,
    },
    File { include: Vec<String>, exclude: Vec<String>, read_from_end: bool, multiline: Option<Multiline>, data_dir: Option<String> },
    Journald { include_units: Vec<String>, exclude_units: Vec<String>, journalctl_path: String, data_dir: Option<String> },
    InternalMetrics { scrape_interval_secs: u64 },
}

impl SourceKind {
    pub fn type_name(&self) -> &'static str {
        match self {
            SourceKind::Hec { .. } => "splunk_hec",
            SourceKind::Socket { .. } => "socket",
            SourceKind::Http { .. } => "http_server",
            SourceKind::File { .. } => "file",
            SourceKind::Journald { .. } => "journald",
            SourceKind::InternalMetrics { .. } => "internal_metrics",
        }
    }
}

#[derive(Clone)]
pub enum TransformKind {
    Remap { program: Arc<Compiled>, drop_on_error: bool, drop_on_abort: bool },
    Route { routes: Vec<(String, String, Arc<Compiled>)> },
}

impl TransformKind {
    pub fn type_name(&self) -> &'static str {
        match self {
            TransformKind::Remap { .. } => "remap",
            TransformKind::Route { .. } => "route",
        }
    }
}

#[derive(Clone, Debug, PartialEq)]
pub struct ClickHouse {
    pub endpoint: String,
    pub database: String,
    pub table: String,
    pub skip_unknown_fields: bool,
    pub date_time_best_effort: bool,
    pub user: Option<String>,
    pub password: Option<String>,
    pub batch_timeout_secs: f64,
    pub batch_max_events: usize,
    pub batch_max_bytes: usize,
    pub disk_buffer: bool,
    pub buffer_max_size: u64,
    pub when_full_block: bool,
    pub acks: bool,
    pub async_insert: Option<bool>,
    pub gzip: bool,
    pub request_timeout_secs: u64,
    // Top-level fields left out of every row.
    pub except_fields: Vec<String>,
    // Where set, the only top-level fields a row keeps (sorted, once each).
    pub only_fields: Option<Vec<String>>,
}

#[derive(Clone, PartialEq)]
pub enum SinkKind {
    ClickHouse(ClickHouse),
    Blackhole { print_interval_secs: u64 },
    Prometheus { address: String },
}

impl SinkKind {
    pub fn type_name(&self) -> &'static str {
        match self {
            SinkKind::ClickHouse(_) => "clickhouse",
            SinkKind::Blackhole { .. } => "blackhole",
            SinkKind::Prometheus { .. } => "prometheus_exporter",
        }
    }
}

#[derive(Clone)]
pub struct Transform {
    pub inputs: Vec<String>,
    pub kind: TransformKind,
}

#[derive(Clone)]
pub struct Sink {
    pub inputs: Vec<String>,
    pub kind: SinkKind,
}

#[derive(Clone)]
pub struct Config {
    pub data_dir: PathBuf,
    pub api: Option<String>,
    pub sources: Vec<(String, SourceKind)>,
    pub transforms: Vec<(String, Transform)>,
    pub sinks: Vec<(String, Sink)>,
}

// The secret backends a configuration declares: name to key to value, or the
// reason the backend could not be read.
type Backends = HashMap<String, Result<HashMap<String, String>, String>>;

struct Ctx<'a> {
    errs: Vec<String>,
    backends: &'a Backends,
    secret_re: Regex,
}

// The options of one component (or nested map), with the keys read so far.
struct Opts<'a, 'b> {
    ctx: &'b mut Ctx<'a>,
    what: String,
    prefix: String,
    map: Mapping,
    used: HashSet<String>,
}

fn key_text(k: &Y) -> String {
    match k {
        Y::String(s) => s.clone(),
        other => serde_yaml::to_string(other).unwrap_or_default().trim().to_string(),
    }
}

fn type_of(v: &Y) -> &'static str {
    match v {
        Y::Null => "null",
        Y::Bool(_) => "a boolean",
        Y::Number(_) => "a number",
        Y::String(_) => "a string",
        Y::Sequence(_) => "a list",
        Y::Mapping(_) => "a map",
        Y::Tagged(_) => "a tagged value",
    }
}

impl<'a, 'b> Opts<'a, 'b> {
    fn new(ctx: &'b mut Ctx<'a>, what: String, map: Mapping) -> Self {
        Opts { ctx, what, prefix: String::new(), map, used: HashSet::new() }
    }
    fn err(&mut self, key: &str, msg: &str) {
        let e = format!("{}: key \"{}{}\": {}", self.what, self.prefix, key, msg);
        self.ctx.errs.push(e);
    }
    fn take(&mut self, key: &str) -> Option<Y> {
        self.used.insert(key.to_string());
        match self.map.get(Y::String(key.into())) {
            None | Some(Y::Null) => None,
            Some(v) => Some(v.clone()),
        }
    }
    fn has(&self, key: &str) -> bool {
        self.map.contains_key(Y::String(key.into()))
    }
    fn resolve(&mut self, key: &str, s: &str) -> String {
        if !s.contains("SECRET[") {
            return s.to_string();
        }
        let mut out = String::new();
        let mut last = 0;
        let re = self.ctx.secret_re.clone();
        for c in re.captures_iter(s) {
            let m = c.get(0).unwrap();
            out.push_str(&s[last..m.start()]);
            last = m.end();
            let backend = &c[1];
            let name = &c[2];
            match self.ctx.backends.get(backend) {
                None => self.err(key, &format!("secret backend \"{backend}\" is not declared")),
                Some(Err(e)) => {
                    let e = e.clone();
                    self.err(key, &format!("secret backend \"{backend}\": {e}"))
                }
                Some(Ok(map)) => match map.get(name) {
                    Some(v) => out.push_str(v),
                    None => self.err(key, &format!("secret \"{name}\" is not in backend \"{backend}\"")),
                },
            }
        }
        out.push_str(&s[last..]);
        out
    }
    fn str_opt(&mut self, key: &str) -> Option<String> {
        match self.take(key)? {
            Y::String(s) => Some(self.resolve(key, &s)),
            Y::Number(n) => Some(n.to_string()),
            Y::Bool(b) => Some(b.to_string()),
            other => {
                self.err(key, &format!("expected a string, found {}", type_of(&other)));
                None
            }
        }
    }
    fn str_or(&mut self, key: &str, def: &str) -> String {
        self.str_opt(key).unwrap_or_else(|| def.to_string())
    }
    fn str_req(&mut self, key: &str) -> String {
        match self.str_opt(key) {
            Some(s) => s,
            None => {
                if !self.has(key) {
                    self.err(key, "missing required option");
                }
                String::new()
            }
        }
    }
    fn choice(&mut self, key: &str, def: &str, allowed: &[&str]) -> String {
        let v = self.str_or(key, def);
        if !allowed.contains(&v.as_str()) {
            self.err(key, &format!("unknown variant \"{v}\", expected one of {}", allowed.join(", ")));
        }
        v
    }
    fn bool_or(&mut self, key: &str, def: bool) -> bool {
        match self.take(key) {
            None => def,
            Some(Y::Bool(b)) => b,
            Some(other) => {
                self.err(key, &format!("expected a boolean, found {}", type_of(&other)));
                def
            }
        }
    }
    fn num_or(&mut self, key: &str, def: f64) -> f64 {
        match self.take(key) {
            None => def,
            Some(Y::Number(n)) if n.as_f64().map_or(false, |f| f >= 0.0) => n.as_f64().unwrap(),
            Some(other) => {
                self.err(key, &format!("expected a non-negative number, found {}", type_of(&other)));
                def
            }
        }
    }
    fn uint_or(&mut self, key: &str, def: u64) -> u64 {
        match self.take(key) {
            None => def,
            Some(Y::Number(n)) if n.as_u64().is_some() => n.as_u64().unwrap(),
            Some(other) => {
                self.err(key, &format!("expected a non-negative integer, found {}", type_of(&other)));
                def
            }
        }
    }
    fn list(&mut self, key: &str) -> Vec<String> {
        match self.take(key) {
            None => vec![],
            Some(Y::Sequence(items)) => {
                let mut out = vec![];
                for (i, it) in items.iter().enumerate() {
                    match it {
                        Y::String(s) => {
                            let r = self.resolve(key, s);
                            out.push(r)
                        }
                        other => self.err(&format!("{key}[{i}]"), &format!("expected a string, found {}", type_of(other))),
                    }
                }
                out
            }
            Some(Y::String(s)) => {
                self.err(key, &format!("expected a list, found a string ({s:?})"));
                vec![]
            }
            Some(other) => {
                self.err(key, &format!("expected a list, found {}", type_of(&other)));
                vec![]
            }
        }
    }
    // A nested map: read with `f`, which sees the nested keys.
    fn sub<T>(&mut self, key: &str, f: impl FnOnce(&mut Opts<'a, '_>) -> T) -> Option<T> {
        let v = self.take(key)?;
        match v {
            Y::Mapping(m) => {
                let prefix = format!("{}{}.", self.prefix, key);
                let what = self.what.clone();
                let mut o = Opts { ctx: &mut *self.ctx, what, prefix, map: m, used: HashSet::new() };
                let r = f(&mut o);
                o.finish();
                Some(r)
            }
            other => {
                self.err(key, &format!("expected a map, found {}", type_of(&other)));
                None
            }
        }
    }
    // Keys nobody read are unknown options.
    fn finish(&mut self) {
        let unknown: Vec<String> =
            self.map.keys().map(key_text).filter(|k| !self.used.contains(k)).collect();
        for k in unknown {
            self.err(&k, "unknown option");
        }
    }
    fn vrl(&mut self, key: &str, source: &str) -> Option<Arc<Compiled>> {
        match vrlrt::compile(source) {
            Ok(p) => Some(p),
            Err(d) => {
                self.err(key, &format!("the program does not compile:\n{}", d.trim_end()));
                None
            }
        }
    }
}

fn placeholder() -> Arc<Compiled> {
    vrlrt::compile("true").expect("a literal compiles")
}

fn tls(o: &mut Opts) -> Option<Tls> {
    o.sub("tls", |t| {
        let enabled = t.bool_or("enabled", false);
        let crt_file = t.str_or("crt_file", "");
        let key_file = t.str_or("key_file", "");
        for k in ["verify_certificate", "verify_hostname", "ca_file", "key_pass", "alpn_protocols", "server_name"] {
            t.take(k);
        }
        if enabled && (crt_file.is_empty() || key_file.is_empty()) {
            t.err("crt_file", "TLS is enabled but crt_file or key_file is missing");
        }
        Tls { enabled, crt_file, key_file }
    })
    .filter(|t| t.enabled)
}

fn codec(o: &mut Opts) -> (Codec, Framing) {
    let c = o
        .sub("decoding", |d| match d.choice("codec", "bytes", &["bytes", "json"]).as_str() {
            "json" => Codec::Json,
            _ => Codec::Bytes,
        })
        .unwrap_or(Codec::Bytes);
    let f = o
        .sub("framing", |f| {
            let m = f.choice("method", "newline_delimited", &["newline_delimited", "bytes", "character_delimited"]);
            f.sub("newline_delimited", |n| {
                n.uint_or("max_length", 0);
            });
            match m.as_str() {
                "bytes" => Framing::Bytes,
                _ => Framing::Newline,
            }
        })
        .unwrap_or(Framing::Default);
    (c, f)
}

fn address(o: &mut Opts, key: &str, def: Option<&str>) -> String {
    let a = match def {
        Some(d) => o.str_or(key, d),
        None => o.str_req(key),
    };
    if !a.is_empty() && a.parse::<std::net::SocketAddr>().is_err() {
        o.err(key, &format!("\"{a}\" is not an address with a port"));
    }
    a
}

fn source(o: &mut Opts, typ: &str) -> Option<SourceKind> {
    Some(match typ {
        "splunk_hec" => {
            let address = address(o, "address", Some("0.0.0.0:8088"));
            let mut valid_tokens = o.list("valid_tokens");
            if let Some(t) = o.str_opt("token") {
                valid_tokens.push(t);
            }
            let store_hec_token = o.bool_or("store_hec_token", false);
            let acks = o
                .sub("acknowledgements", |a| {
                    for k in ["max_pending_acks", "max_number_of_ack_channels", "max_pending_acks_per_channel", "max_idle_time"] {
                        a.uint_or(k, 0);
                    }
                    a.bool_or("ack_idle_cleanup", false);
                    a.bool_or("enabled", false)
                });
            let tls = tls(o);
            SourceKind::Hec { address, valid_tokens, store_hec_token, acks, tls }
        }
        "socket" => {
            let mode = o.choice("mode", "", &["tcp", "udp"]);
            let address = address(o, "address", None);
            let port_key = o.str_opt("port_key").filter(|s| !s.is_empty());
            let host_key = o.str_or("host_key", "host");
            let (codec, framing) = codec(o);
            let permit = if o.has("permit_origin") {
                let list = o.list("permit_origin");
                let mut nets = vec![];
                for n in list {
                    match n.parse::<cidr::IpCidr>() {
                        Ok(c) => nets.push(c),
                        Err(_) => o.err("permit_origin", &format!("\"{n}\" is not a network")),
                    }
                }
                Some(nets)
            } else {
                None
            };
            let connection_limit = if o.has("connection_limit") { Some(o.uint_or("connection_limit", 0) as u32) } else { None };
            let tls = tls(o);
            let hs = o.uint_or("tls_handshake_timeout_secs", 60);
            let max_length = o.uint_or("max_length", 102400) as usize;
            o.uint_or("receive_buffer_bytes", 0);
            o.uint_or("shutdown_timeout_secs", 30);
            o.sub("keepalive", |k| {
                k.uint_or("time_secs", 0);
            });
            if mode == "udp" && (connection_limit.is_some() || tls.is_some() || permit.is_some()) {
                o.err("mode", "permit_origin, connection_limit and tls need mode tcp");
            }
            SourceKind::Socket {
                mode,
                address,
                port_key,
                host_key,
                codec,
                framing,
                permit_origin: permit,
                connection_limit,
                tls,
                tls_handshake_timeout_secs: hs,
                max_length,
            }
        }
        "http_server" | "http" => {
            let address = address(o, "address", None);
            let path = o.str_or("path", "/");
            let strict_path = o.bool_or("strict_path", true);
            let method = o.choice("method", "POST", &["POST", "PUT", "GET", "PATCH", "DELETE", "HEAD", "OPTIONS"]);
            let (codec, framing) = codec(o);
            let path_key = o.str_or("path_key", "path");
            o.list("headers");
            o.list("query_parameters");
            o.uint_or("response_code", 200);
            let auth = o
                .sub("auth", |a| {
                    let strategy = a.choice("strategy", "basic", &["basic", "custom"]);
                    if strategy == "custom" {
                        let source = a.str_req("source");
                        let program = a.vrl("source", &source).unwrap_or_else(placeholder);
                        HttpAuth::Custom { source, program }
                    } else {
                        HttpAuth::Basic { user: a.str_req("username"), password: a.str_req("password") }
                    }
                })
                .unwrap_or(HttpAuth::None);
            let tls = tls(o);
            SourceKind::Http { address, path, strict_path, method, codec, framing, auth, tls, path_key }
        }
        "file" => {
            let include = o.list("include");
            if include.is_empty() {
                o.err("include", "at least one path is required");
            }
            let exclude = o.list("exclude");
            let read_from_end = o.choice("read_from", "beginning", &["beginning", "end"]) == "end";
            o.uint_or("ignore_older_secs", 0);
            o.uint_or("glob_minimum_cooldown_ms", 1000);
            o.uint_or("max_line_bytes", 102400);
            let data_dir = o.str_opt("data_dir");
            let multiline = o.sub("multiline", |m| {
                let start_pattern = m.str_req("start_pattern");
                let condition_pattern = m.str_req("condition_pattern");
                let mode = m.choice("mode", "", &["halt_before", "halt_with", "continue_through", "continue_past"]);
                let timeout_ms = m.uint_or("timeout_ms", 1000);
                for (k, p) in [("start_pattern", &start_pattern), ("condition_pattern", &condition_pattern)] {
                    if let Err(e) = Regex::new(p) {
                        m.err(k, &format!("not a regular expression: {e}"));
                    }
                }
                if !m.has("timeout_ms") {
                    m.err("timeout_ms", "missing required option");
                }
                Multiline { start_pattern, condition_pattern, mode, timeout_ms }
            });
            SourceKind::File { include, exclude, read_from_end, multiline, data_dir }
        }
        "journald" => {
            let include_units = o.list("include_units");
            let exclude_units = o.list("exclude_units");
            o.bool_or("current_boot_only", true);
            o.bool_or("since_now", false);
            o.uint_or("batch_size", 16);
            o.str_opt("journal_directory");
            let journalctl_path = o.str_or("journalctl_path", "journalctl");
            let data_dir = o.str_opt("data_dir");
            SourceKind::Journald { include_units, exclude_units, journalctl_path, data_dir }
        }
        "internal_metrics" => {
            let s = o.uint_or("scrape_interval_secs", 1);
            o.str_opt("namespace");
            o.sub("tags", |t| {
                t.str_opt("host_key");
                t.str_opt("pid_key");
            });
            SourceKind::InternalMetrics { scrape_interval_secs: s }
        }
        other => {
            o.err("type", &format!("unknown source type \"{other}\""));
            return None;
        }
    })
}

fn transform(o: &mut Opts, typ: &str) -> Option<TransformKind> {
    Some(match typ {
        "remap" => {
            let source = o.str_req("source");
            let drop_on_error = o.bool_or("drop_on_error", false);
            let drop_on_abort = o.bool_or("drop_on_abort", true);
            o.bool_or("reroute_dropped", false);
            o.str_opt("timezone");
            let program = o.vrl("source", &source).unwrap_or_else(placeholder);
            TransformKind::Remap { program, drop_on_error, drop_on_abort }
        }
        "route" => {
            o.bool_or("reroute_unmatched", true);
            let mut routes = vec![];
            match o.take("route") {
                Some(Y::Mapping(m)) => {
                    for (k, v) in m {
                        let name = key_text(&k);
                        let cond = match v {
                            Y::String(s) => Some(s),
                            Y::Mapping(cm) => {
                                let src = cm.get(Y::String("source".into())).and_then(|s| s.as_str()).map(str::to_string);
                                src
                            }
                            _ => None,
                        };
                        let key = format!("route.{name}");
                        match cond {
                            None => o.err(&key, "expected a condition (a VRL text)"),
                            Some(c) => {
                                if name == "_unmatched" {
                                    o.err(&key, "the name _unmatched is reserved");
                                }
                                let p = o.vrl(&key, &c).unwrap_or_else(placeholder);
                                routes.push((name, c, p));
                            }
                        }
                    }
                }
                None => o.err("route", "missing required option"),
                Some(other) => o.err("route", &format!("expected a map, found {}", type_of(&other))),
            }
            TransformKind::Route { routes }
        }
        other => {
            o.err("type", &format!("unknown transform type \"{other}\""));
            return None;
        }
    })
}

fn sink(o: &mut Opts, typ: &str) -> Option<SinkKind> {
    Some(match typ {
        "clickhouse" => {
            let endpoint = o.str_req("endpoint");
            if !endpoint.is_empty() && !endpoint.starts_with("http://") {
                o.err("endpoint", &format!("\"{}\" is not an http:// URL", crate::log::redact_url(&endpoint)));
            }
            let database = o.str_or("database", "default");
            let table = o.str_req("table");
            let skip_unknown_fields = o.bool_or("skip_unknown_fields", false);
            let date_time_best_effort = o.bool_or("date_time_best_effort", false);
            let (mut user, mut password) = (None, None);
            o.sub("auth", |a| {
                a.choice("strategy", "", &["basic"]);
                user = Some(a.str_req("user"));
                password = Some(a.str_req("password"));
            });
            let (mut bt, mut be, mut bb) = (1.0, 100000usize, 10_000_000usize);
            o.sub("batch", |b| {
                bt = b.num_or("timeout_secs", 1.0);
                be = b.uint_or("max_events", 100000) as usize;
                bb = b.uint_or("max_bytes", 10_000_000) as usize;
            });
            let (mut disk, mut max_size, mut block) = (false, 0u64, true);
            o.sub("buffer", |b| {
                disk = b.choice("type", "memory", &["memory", "disk"]) == "disk";
                max_size = b.uint_or("max_size", 268435488);
                b.uint_or("max_events", 500);
                block = b.choice("when_full", "block", &["block", "drop_newest"]) == "block";
            });
            let acks = o.sub("acknowledgements", |a| a.bool_or("enabled", false)).unwrap_or(false);
            o.sub("proxy", |p| {
                if p.bool_or("enabled", true) {
                    p.err("enabled", "outbound proxies are not served here");
                }
                p.str_opt("http");
                p.str_opt("https");
                p.list("no_proxy");
            });
            let mut async_insert = None;
            o.sub("query_settings", |q| {
                q.sub("async_insert_settings", |a| {
                    async_insert = Some(a.bool_or("enabled", false));
                    a.bool_or("wait_for_processing", false);
                    a.uint_or("wait_for_processing_timeout", 0);
                    a.bool_or("deduplicate", false);
                    a.uint_or("max_data_size", 0);
                    a.uint_or("max_query_number", 0);
                });
            });
            let gzip = o.choice("compression", "gzip", &["gzip", "none"]) == "gzip";
            o.choice("format", "json_each_row", &["json_each_row", "json_as_object", "json_as_string"]);
            let mut except_fields = vec![];
            let mut only_fields = None;
            o.sub("encoding", |e| {
                e.choice("timestamp_format", "rfc3339", &["rfc3339", "unix", "unix_ms", "unix_us", "unix_ns", "unix_float"]);
                let given = !matches!(e.map.get(Y::String("only_fields".into())), None | Some(Y::Null));
                let mut only = e.list("only_fields");
                except_fields = e.list("except_fields");
                // Vector refuses a field named in both lists.
                if only.iter().any(|f| except_fields.contains(f)) {
                    e.err("except_fields", "`except_fields` and `only_fields` should be mutually exclusive.");
                }
                // Only top-level names are served.
                for (i, f) in only.iter().enumerate() {
                    if f.is_empty() || f.contains(['.', '[', '"']) {
                        e.err(&format!("only_fields[{i}]"), "only a top-level field name is served here");
                    }
                }
                if given {
                    only.sort();
                    only.dedup();
                    only_fields = Some(only);
                }
            });
            o.sub("healthcheck", |h| {
                h.bool_or("enabled", true);
            });
            let mut request_timeout_secs = 60;
            o.sub("request", |r| {
                request_timeout_secs = r.uint_or("timeout_secs", 60);
                for k in ["retry_attempts", "retry_initial_backoff_secs", "retry_max_duration_secs", "rate_limit_num", "rate_limit_duration_secs"] {
                    r.uint_or(k, 0);
                }
                r.take("concurrency");
            });
            SinkKind::ClickHouse(ClickHouse {
                endpoint,
                database,
                table,
                skip_unknown_fields,
                date_time_best_effort,
                user,
                password,
                batch_timeout_secs: bt,
                batch_max_events: be.max(1),
                batch_max_bytes: bb.max(1),
                disk_buffer: disk,
                buffer_max_size: max_size,
                when_full_block: block,
                acks,
                async_insert,
                gzip,
                request_timeout_secs,
                except_fields,
                only_fields,
            })
        }
        "blackhole" => {
            let p = o.uint_or("print_interval_secs", 1);
            o.uint_or("rate", 0);
            o.sub("acknowledgements", |a| {
                a.bool_or("enabled", false);
            });
            SinkKind::Blackhole { print_interval_secs: p }
        }
        "prometheus_exporter" => {
            let address = address(o, "address", Some("0.0.0.0:9598"));
            o.str_opt("default_namespace");
            o.uint_or("flush_period_secs", 60);
            o.bool_or("distributions_as_summaries", false);
            SinkKind::Prometheus { address }
        }
        other => {
            o.err("type", &format!("unknown sink type \"{other}\""));
            return None;
        }
    })
}

fn read_backends(root: &Mapping, errs: &mut Vec<String>) -> Backends {
    let mut out = Backends::new();
    let Some(sec) = root.get(Y::String("secret".into())) else { return out };
    let Y::Mapping(m) = sec else {
        errs.push("key \"secret\": expected a map".into());
        return out;
    };
    for (k, v) in m {
        let name = key_text(k);
        let Y::Mapping(b) = v else {
            errs.push(format!("secret backend \"{name}\": expected a map"));
            continue;
        };
        let typ = b.get(Y::String("type".into())).and_then(|t| t.as_str()).unwrap_or("");
        let path = b.get(Y::String("path".into())).and_then(|t| t.as_str()).unwrap_or("");
        for key in b.keys().map(key_text) {
            if key != "type" && key != "path" {
                errs.push(format!("secret backend \"{name}\": key \"{key}\": unknown option"));
            }
        }
        if typ != "file" {
            errs.push(format!("secret backend \"{name}\": key \"type\": only \"file\" backends are served, not \"{typ}\""));
            continue;
        }
        let read = std::fs::read_to_string(path)
            .map_err(|e| format!("reading {path}: {e}"))
            .and_then(|text| {
                serde_json::from_str::<BTreeMap<String, String>>(&text)
                    .map_err(|e| format!("{path} is not a JSON object of strings: {e}"))
            })
            .map(|m| m.into_iter().collect());
        out.insert(name, read);
    }
    out
}

pub fn load(path: &Path) -> Result<Config, Vec<String>> {
    let text = std::fs::read_to_string(path).map_err(|e| vec![format!("reading {}: {e}", path.display())])?;
    parse(&text)
}

pub fn parse(text: &str) -> Result<Config, Vec<String>> {
    let root: Y = serde_yaml::from_str(text).map_err(|e| vec![format!("the configuration is not valid YAML: {e}")])?;
    let root = match root {
        Y::Mapping(m) => m,
        Y::Null => Mapping::new(),
        other => return Err(vec![format!("the configuration is {}, not a map", type_of(&other))]),
    };
    let mut errs = vec![];
    let backends = read_backends(&root, &mut errs);
    let mut ctx = Ctx { errs, backends: &backends, secret_re: Regex::new(r"SECRET\[([A-Za-z0-9_-]+)\.([A-Za-z0-9_.-]+)\]").unwrap() };

    let mut top = Opts::new(&mut ctx, "configuration".into(), root.clone());
    let data_dir = top.str_or("data_dir", "/var/lib/vector");
    top.take("secret");
    let api = top
        .sub("api", |a| {
            let enabled = a.bool_or("enabled", false);
            let addr = address(a, "address", Some("127.0.0.1:8686"));
            a.bool_or("playground", false);
            a.bool_or("graphql", false);
            enabled.then_some(addr)
        })
        .flatten();
    top.sub("healthchecks", |h| {
        h.bool_or("enabled", true);
        h.bool_or("require_healthy", false);
    });
    top.sub("acknowledgements", |a| {
        a.bool_or("enabled", false);
    });
    top.str_opt("timezone");
    let sections: Vec<(String, Mapping)> = ["sources", "transforms", "sinks"]
        .iter()
        .map(|s| {
            let m = match top.take(s) {
                Some(Y::Mapping(m)) => m,
                None => Mapping::new(),
                Some(other) => {
                    top.err(s, &format!("expected a map, found {}", type_of(&other)));
                    Mapping::new()
                }
            };
            (s.to_string(), m)
        })
        .collect();
    top.finish();
    drop(top);

    let mut sources = vec![];
    let mut transforms = vec![];
    let mut sinks = vec![];
    let mut seen = HashSet::new();
    for (section, map) in sections {
        let kind = &section[..section.len() - 1];
        for (k, v) in map {
            let id = key_text(&k);
            let what = format!("{} \"{}\"", capitalise(kind), id);
            if !seen.insert(id.clone()) {
                ctx.errs.push(format!("{what}: the name is used by another component"));
            }
            if id.contains('.') {
                ctx.errs.push(format!("{what}: a component name cannot hold a dot"));
            }
            let Y::Mapping(m) = v else {
                ctx.errs.push(format!("{what}: expected a map of options"));
                continue;
            };
            let mut o = Opts::new(&mut ctx, what.clone(), m);
            let typ = o.str_req("type");
            let inputs = if kind == "source" { vec![] } else { o.list("inputs") };
            if kind != "source" && inputs.is_empty() {
                o.err("inputs", "a transform or sink needs at least one input");
            }
            match kind {
                "source" => {
                    if let Some(s) = source(&mut o, &typ) {
                        sources.push((id, s))
                    }
                }
                "transform" => {
                    if let Some(t) = transform(&mut o, &typ) {
                        transforms.push((id, Transform { inputs, kind: t }))
                    }
                }
                _ => {
                    if let Some(s) = sink(&mut o, &typ) {
                        sinks.push((id, Sink { inputs, kind: s }))
                    }
                }
            }
            if !typ.is_empty() && !ctx_has_type_error(&o) {
                o.finish();
            }
        }
    }
    let cfg = Config { data_dir: PathBuf::from(data_dir), api, sources, transforms, sinks };
    check_graph(&cfg, &mut ctx.errs);
    if ctx.errs.is_empty() {
        Ok(cfg)
    } else {
        Err(ctx.errs)
    }
}

fn ctx_has_type_error(o: &Opts) -> bool {
    o.ctx.errs.last().map_or(false, |e| e.starts_with(&o.what) && e.contains("key \"type\": unknown"))
}

fn capitalise(s: &str) -> String {
    let mut c = s.chars();
    match c.next() {
        Some(f) => f.to_uppercase().collect::<String>() + c.as_str(),
        None => String::new(),
    }
}

// Every input names a source, a transform or an output of a route; no cycles.
fn check_graph(cfg: &Config, errs: &mut Vec<String>) {
    let mut outputs: HashSet<String> = cfg.sources.iter().map(|(id, _)| id.clone()).collect();
    for (id, t) in &cfg.transforms {
        match &t.kind {
            TransformKind::Route { routes } => {
                for (name, _, _) in routes {
                    outputs.insert(format!("{id}.{name}"));
                }
                outputs.insert(format!("{id}._unmatched"));
            }
            _ => {
                outputs.insert(id.clone());
            }
        }
    }
    let mut edges: HashMap<String, Vec<String>> = HashMap::new();
    let mut check = |kind: &str, id: &str, inputs: &[String], errs: &mut Vec<String>| {
        for i in inputs {
            if !outputs.contains(i) {
                let hint = if cfg.transforms.iter().any(|(t, x)| t == i && matches!(x.kind, TransformKind::Route { .. })) {
                    " (a route is read through one of its outputs, such as route._unmatched)"
                } else {
                    ""
                };
                errs.push(format!("{kind} \"{id}\": key \"inputs\": input \"{i}\" does not exist{hint}"));
            }
            let upstream = i.split('.').next().unwrap_or(i).to_string();
            edges.entry(id.to_string()).or_default().push(upstream);
        }
    };
    for (id, t) in &cfg.transforms {
        check("Transform", id, &t.inputs, errs);
    }
    for (id, s) in &cfg.sinks {
        check("Sink", id, &s.inputs, errs);
        if matches!(s.kind, SinkKind::Prometheus { .. }) {
            for i in &s.inputs {
                if !cfg.sources.iter().any(|(sid, k)| sid == i && matches!(k, SourceKind::InternalMetrics { .. })) {
                    errs.push(format!("Sink \"{id}\": key \"inputs\": input \"{i}\" gives logs, and this sink takes metrics only"));
                }
            }
        } else {
            for i in &s.inputs {
                if cfg.sources.iter().any(|(sid, k)| sid == i && matches!(k, SourceKind::InternalMetrics { .. })) {
                    errs.push(format!("Sink \"{id}\": key \"inputs\": input \"{i}\" gives metrics, and this sink takes logs only"));
                }
            }
        }
    }
    for (id, t) in &cfg.transforms {
        for i in &t.inputs {
            if cfg.sources.iter().any(|(sid, k)| sid == i && matches!(k, SourceKind::InternalMetrics { .. })) {
                errs.push(format!("Transform \"{id}\": key \"inputs\": input \"{i}\" gives metrics, which transforms here do not take"));
            }
        }
    }
    // Cycle check over transforms.
    let mut state: HashMap<String, u8> = HashMap::new();
    fn visit(n: &str, edges: &HashMap<String, Vec<String>>, state: &mut HashMap<String, u8>) -> bool {
        match state.get(n) {
            Some(1) => return false,
            Some(2) => return true,
            _ => {}
        }
        state.insert(n.to_string(), 1);
        for m in edges.get(n).into_iter().flatten() {
            if !visit(m, edges, state) {
                return false;
            }
        }
        state.insert(n.to_string(), 2);
        true
    }
    for (id, _) in &cfg.transforms {
        if !visit(id, &edges, &mut state) {
            errs.push(format!("Transform \"{id}\": key \"inputs\": the inputs form a cycle"));
            break;
        }
    }
    let mut addrs: HashMap<(String, String), String> = HashMap::new();
    let mut listen = |proto: &str, addr: &str, id: &str, errs: &mut Vec<String>| {
        if addr.is_empty() {
            return;
        }
        if let Some(other) = addrs.insert((proto.into(), addr.into()), id.into()) {
            errs.push(format!("Component \"{id}\": key \"address\": {addr} is also the address of \"{other}\""));
        }
    };
    for (id, s) in &cfg.sources {
        match s {
            SourceKind::Hec { address, .. } | SourceKind::Http { address, .. } => listen("tcp", address, id, errs),
            SourceKind::Socket { mode, address, .. } => listen(mode, address, id, errs),
            _ => {}
        }
    }
    for (id, s) in &cfg.sinks {
        if let SinkKind::Prometheus { address } = &s.kind {
            listen("tcp", address, id, errs);
        }
    }
    if let Some(a) = &cfg.api {
        listen("tcp", a, "api", errs);
    }
}
