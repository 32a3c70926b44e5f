// What the sources make of what arrives: the event collector's endpoints,
// the http_server source, socket lines and datagrams, file lines and the
// journal. Each builds events with the keys Vector's sources give and pushes
// them through the running pipeline; HTTP sources answer only once the
// events are in the sinks' buffers.
use std::collections::HashMap;
use std::io::Read;
use std::net::SocketAddr;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use bytes::Bytes;
use http_body_util::{BodyExt, Full, Limited};
use hyper::body::Incoming;
use hyper::{Request, Response};
use vrl::value::{ObjectMap, Value};

use crate::config::{Codec, Framing, HttpAuth, SourceKind};
use crate::log;
use crate::metrics::Comp;
use crate::pipeline::Receipt;
use crate::service::{self, ListenerRt};
use crate::vrlrt::{self, Event, Outcome};

pub type Resp = Response<Full<Bytes>>;
const BODY_LIMIT: usize = 64 << 20;

fn now() -> Value {
    Value::Timestamp(chrono::Utc::now())
}

fn text(b: &[u8]) -> Value {
    Value::Bytes(Bytes::copy_from_slice(b))
}

pub fn reply(status: u16, body: String, json: bool) -> Resp {
    let mut r = Response::builder().status(status);
    if json {
        r = r.header("Content-Type", "application/json");
    }
    r.body(Full::new(Bytes::from(body))).unwrap()
}

fn hec(status: u16, text: &str, code: u32) -> Resp {
    reply(status, serde_json::json!({"text": text, "code": code}).to_string(), true)
}

// Pushes from a source and counts what it sent.
pub async fn push(comp: &Comp, events: Vec<Event>, bytes: usize) -> Result<Receipt, String> {
    let n = events.len();
    comp.received(n, Some(bytes));
    let p = service::pipeline();
    let id = comp.id.clone();
    let r = tokio::task::spawn_blocking(move || p.push(&id, events)).await.map_err(|e| e.to_string())??;
    comp.sent(None, n, None);
    Ok(r)
}

fn push_blocking(comp: &Comp, events: Vec<Event>, bytes: usize) -> Result<Receipt, String> {
    let n = events.len();
    comp.received(n, Some(bytes));
    let r = service::pipeline().push(&comp.id, events)?;
    comp.sent(None, n, None);
    Ok(r)
}

async fn read_body(req: Request<Incoming>) -> Result<(http::HeaderMap, Bytes), Resp> {
    let (parts, body) = req.into_parts();
    // A peer that stops sending mid-body is not waited for forever.
    match tokio::time::timeout(Duration::from_secs(60), Limited::new(body, BODY_LIMIT).collect()).await {
        Ok(Ok(b)) => Ok((parts.headers, b.to_bytes())),
        Ok(Err(_)) => Err(reply(413, "the body is too large or broke off".into(), false)),
        Err(_) => Err(reply(408, "the body did not arrive in time".into(), false)),
    }
}

fn decoded(headers: &http::HeaderMap, body: Bytes) -> Result<Bytes, &'static str> {
    let enc = headers.get("content-encoding").and_then(|v| v.to_str().ok()).unwrap_or("").trim().to_ascii_lowercase();
    match enc.as_str() {
        "" | "identity" => Ok(body),
        "gzip" | "x-gzip" => {
            let mut out = Vec::new();
            let d = flate2::read::MultiGzDecoder::new(&body[..]);
            match d.take(BODY_LIMIT as u64 + 1).read_to_end(&mut out) {
                Ok(_) if out.len() <= BODY_LIMIT => Ok(Bytes::from(out)),
                Ok(_) => Err("the decompressed body is too large"),
                Err(_) => Err("the body is not valid gzip"),
            }
        }
        _ => Err("unsupported content encoding"),
    }
}

// ---- event collector ----

// Pending acknowledgements per channel. Ids nobody asks about would pile up
// (the front answers its senders without them), so past Vector's default of
// a million per channel the oldest are forgotten.
const MAX_PENDING_ACKS: usize = 1_000_000;

pub struct AckState {
    channels: Mutex<HashMap<String, (u64, std::collections::BTreeMap<u64, Receipt>)>>,
}

impl AckState {
    pub fn new() -> Self {
        AckState { channels: Mutex::new(HashMap::new()) }
    }
    fn add(&self, channel: &str, r: Receipt) -> u64 {
        let mut g = self.channels.lock().unwrap();
        let (next, pending) = g.entry(channel.to_string()).or_insert((0, Default::default()));
        let id = *next;
        *next += 1;
        pending.insert(id, r);
        while pending.len() > MAX_PENDING_ACKS {
            pending.pop_first();
        }
        id
    }
    fn query(&self, channel: &str, ids: &[u64]) -> serde_json::Map<String, serde_json::Value> {
        let mut g = self.channels.lock().unwrap();
        let mut out = serde_json::Map::new();
        let pending = g.get_mut(channel).map(|c| &mut c.1);
        let mut pending = pending;
        for id in ids {
            let done = match pending.as_mut() {
                Some(p) => match p.get(id) {
                    Some(r) if r.done() => {
                        p.remove(id);
                        true
                    }
                    _ => false,
                },
                None => false,
            };
            out.insert(id.to_string(), done.into());
        }
        out
    }
}

fn token_of(headers: &http::HeaderMap) -> Option<String> {
    let h = headers.get("authorization")?.to_str().ok()?.trim();
    let (scheme, tok) = h.split_once(' ')?;
    if scheme.eq_ignore_ascii_case("splunk") || scheme.eq_ignore_ascii_case("bearer") {
        Some(tok.trim().to_string())
    } else {
        None
    }
}

fn same(a: &str, b: &str) -> bool {
    a.len() == b.len() && a.bytes().zip(b.bytes()).fold(0u8, |acc, (x, y)| acc | (x ^ y)) == 0
}

fn channel_of(headers: &http::HeaderMap, query: &HashMap<String, String>) -> Option<String> {
    headers
        .get("x-splunk-request-channel")
        .and_then(|v| v.to_str().ok())
        .map(str::to_string)
        .filter(|s| !s.is_empty())
        .or_else(|| query.get("channel").cloned().filter(|s| !s.is_empty()))
}

fn query_map(q: Option<&str>) -> HashMap<String, String> {
    let mut m = HashMap::new();
    for pair in q.unwrap_or("").split('&').filter(|p| !p.is_empty()) {
        let (k, v) = pair.split_once('=').unwrap_or((pair, ""));
        m.entry(unescape(k)).or_insert_with(|| unescape(v));
    }
    m
}

fn unescape(s: &str) -> String {
    let b = s.as_bytes();
    let mut out = vec![];
    let mut i = 0;
    while i < b.len() {
        if b[i] == b'%' && i + 2 < b.len() + 0 && i + 2 <= b.len() - 1 {
            if let Ok(x) = u8::from_str_radix(&s[i + 1..i + 3], 16) {
                out.push(x);
                i += 3;
                continue;
            }
        }
        out.push(if b[i] == b'+' { b' ' } else { b[i] });
        i += 1;
    }
    String::from_utf8_lossy(&out).into_owned()
}

fn hec_time(v: &Value) -> Option<Value> {
    let secs = match v {
        Value::Integer(i) => *i as f64,
        Value::Float(f) => f.into_inner(),
        other => other.to_str_lossy()?.trim().parse::<f64>().ok()?,
    };
    if !secs.is_finite() {
        return None;
    }
    let nanos = (secs * 1e9) as i64;
    Some(Value::Timestamp(chrono::DateTime::from_timestamp_nanos(nanos)))
}

pub async fn hec_request(rt: Arc<ListenerRt>, req: Request<Incoming>) -> Resp {
    let path = req.uri().path().to_string();
    let query = query_map(req.uri().query());
    let method = req.method().clone();
    let SourceKind::Hec { valid_tokens, store_hec_token, .. } = rt.source.as_ref().unwrap() else { unreachable!() };
    let endpoint = match path.as_str() {
        "/services/collector/event" | "/services/collector/event/1.0" | "/services/collector" => "event",
        "/services/collector/raw" | "/services/collector/raw/1.0" => "raw",
        "/services/collector/ack" => "ack",
        "/services/collector/health" | "/services/collector/health/1.0" => "health",
        _ => return hec(404, "Not found", 404),
    };
    if endpoint == "health" {
        return hec(200, "HEC is healthy", 17);
    }
    if method != hyper::Method::POST {
        return hec(405, "Method Not Allowed", 405);
    }
    let token = token_of(req.headers());
    if !valid_tokens.is_empty() {
        match &token {
            None if req.headers().get("authorization").is_none() => {
                rt.comp.error("missing_authorization", "request_failed", "receiving");
                return hec(401, "Token is required", 2);
            }
            Some(t) if valid_tokens.iter().any(|v| same(v, t)) => {}
            _ => {
                rt.comp.error("invalid_authorization", "request_failed", "receiving");
                return hec(401, "Invalid authorization", 3);
            }
        }
    }
    let channel = channel_of(req.headers(), &query);
    if rt.acks_enabled && channel.is_none() {
        return hec(400, "Data channel is missing", 10);
    }
    let (headers, body) = match read_body(req).await {
        Ok(x) => x,
        Err(r) => return r,
    };
    if endpoint == "ack" {
        let Some(acks) = rt.acks.as_ref().filter(|_| rt.acks_enabled) else { return hec(400, "ACK is disabled", 14) };
        let ids: Option<Vec<u64>> = serde_json::from_slice::<serde_json::Value>(&body)
            .ok()
            .and_then(|v| v.get("acks").cloned())
            .and_then(|a| serde_json::from_value(a).ok());
        let Some(ids) = ids else { return hec(400, "Invalid data format", 6) };
        let out = acks.query(channel.as_deref().unwrap_or(""), &ids);
        return reply(200, serde_json::json!({"acks": out}).to_string(), true);
    }
    let body = match decoded(&headers, body) {
        Ok(b) => b,
        Err(_) => return hec(400, "Invalid data format", 6),
    };
    let secret = token.filter(|_| *store_hec_token);
    let events = if endpoint == "raw" {
        if body.iter().all(u8::is_ascii_whitespace) {
            return hec(400, "No data", 5);
        }
        let mut o = ObjectMap::new();
        o.insert("message".into(), text(&body));
        for (q, k) in [("host", "host"), ("index", "splunk_index"), ("source", "splunk_source"), ("sourcetype", "splunk_sourcetype")] {
            if let Some(v) = query.get(q) {
                o.insert(k.into(), Value::from(v.clone()));
            }
        }
        vec![o]
    } else {
        match hec_events(&body) {
            Ok(v) => v,
            Err(r) => return r,
        }
    };
    // What every event of the request carries, made once.
    let channel_value = channel.as_ref().map(|c| Value::Bytes(Bytes::from(c.clone())));
    let source_type = Value::Bytes(Bytes::from_static(b"splunk_hec"));
    let mut secrets = vrl::value::Secrets::new();
    if let Some(t) = &secret {
        secrets.insert("splunk_hec_token", t.as_str());
    }
    let secrets = Arc::new(secrets);
    let events: Vec<Event> = events
        .into_iter()
        .map(|mut o| {
            if let Some(c) = &channel_value {
                o.insert("splunk_channel".into(), c.clone());
            }
            if !o.contains_key("timestamp") {
                o.insert("timestamp".into(), now());
            }
            o.insert("source_type".into(), source_type.clone());
            let mut e = Event::new(Value::Object(o));
            e.secrets = secrets.clone();
            e
        })
        .collect();
    match push(&rt.comp, events, body.len()).await {
        Ok(r) => {
            if rt.acks_enabled {
                let id = rt.acks.as_ref().unwrap().add(channel.as_deref().unwrap_or(""), r);
                reply(200, format!("{{\"text\":\"Success\",\"code\":0,\"ackId\":{id}}}"), true)
            } else {
                hec(200, "Success", 0)
            }
        }
        Err(e) => {
            log::error("vector::sources::splunk_hec", Some(&rt.comp.span()), "Events could not be delivered.", &e);
            hec(503, "Server is busy", 9)
        }
    }
}

// The top-level keys of a collector event that are read; the others are
// skipped unbuilt.
enum HecKey {
    Event,
    Fields,
    Meta(usize),
    Time,
    Other,
}

impl<'de> serde::Deserialize<'de> for HecKey {
    fn deserialize<D: serde::Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        struct V;
        impl<'de> serde::de::Visitor<'de> for V {
            type Value = HecKey;
            fn expecting(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
                f.write_str("a key")
            }
            fn visit_str<E: serde::de::Error>(self, k: &str) -> Result<HecKey, E> {
                Ok(match k {
                    "event" => HecKey::Event,
                    "fields" => HecKey::Fields,
                    "time" => HecKey::Time,
                    _ => HEC_META.iter().position(|(from, _)| *from == k).map_or(HecKey::Other, HecKey::Meta),
                })
            }
        }
        d.deserialize_str(V)
    }
}

// The keys of an event object that are kept, each the last of its name.
#[derive(Default)]
struct HecItem {
    event: Option<Value>,
    fields: Option<Value>,
    meta: [Option<Value>; 4],
    time: Option<Value>,
}

impl<'de> serde::Deserialize<'de> for HecItem {
    fn deserialize<D: serde::Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        struct V;
        impl<'de> serde::de::Visitor<'de> for V {
            type Value = HecItem;
            fn expecting(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
                f.write_str("an object")
            }
            fn visit_map<A: serde::de::MapAccess<'de>>(self, mut m: A) -> Result<HecItem, A::Error> {
                let mut item = HecItem::default();
                while let Some(k) = m.next_key::<HecKey>()? {
                    match k {
                        HecKey::Event => item.event = Some(m.next_value()?),
                        HecKey::Fields => item.fields = Some(m.next_value()?),
                        HecKey::Meta(i) => item.meta[i] = Some(m.next_value()?),
                        HecKey::Time => item.time = Some(m.next_value()?),
                        HecKey::Other => {
                            m.next_value::<serde::de::IgnoredAny>()?;
                        }
                    }
                }
                Ok(item)
            }
        }
        d.deserialize_map(V)
    }
}

const HEC_META: [(&str, &str); 4] = [("host", "host"), ("index", "splunk_index"), ("source", "splunk_source"), ("sourcetype", "splunk_sourcetype")];

// The objects of an event body; an event lacking host, index, source,
// sourcetype or time takes the previous event's.
fn hec_events(body: &[u8]) -> Result<Vec<ObjectMap>, Resp> {
    let mut out = vec![];
    let mut carried: [Option<Value>; 4] = Default::default();
    let mut carried_time: Option<Value> = None;
    let refuse = |text: &str, code: u32, n: usize| {
        reply(400, serde_json::json!({"text": text, "code": code, "invalid-event-number": n}).to_string(), true)
    };
    for (n, item) in serde_json::Deserializer::from_slice(body).into_iter::<HecItem>().enumerate() {
        // Anything but an object (or not JSON) is refused alike.
        let Ok(item) = item else { return Err(refuse("Invalid data format", 6, n)) };
        let mut log = ObjectMap::new();
        match item.event {
            None | Some(Value::Null) => return Err(refuse("Event field is required", 12, n)),
            Some(v) if v.to_str_lossy().map_or(false, |t| t.is_empty()) => {
                return Err(refuse("Event field cannot be blank", 13, n))
            }
            Some(Value::Object(mut o)) => {
                if o.is_empty() {
                    return Err(refuse("Event field cannot be blank", 13, n));
                }
                if let Some(line) = o.remove("line") {
                    log.insert("message".into(), line);
                }
                log.extend(o);
            }
            Some(v) => {
                log.insert("message".into(), v);
            }
        }
        if let Some(Value::Object(f)) = item.fields {
            log.extend(f);
        }
        for (i, v) in item.meta.into_iter().enumerate() {
            let to = HEC_META[i].1;
            match v {
                Some(v) if v.to_str_lossy().is_some() => {
                    carried[i] = Some(v.clone());
                    log.insert(to.into(), v);
                }
                Some(_) => {}
                None => {
                    if let Some(v) = &carried[i] {
                        log.insert(to.into(), v.clone());
                    }
                }
            }
        }
        match &item.time {
            Some(t) => {
                if let Some(ts) = hec_time(t) {
                    carried_time = Some(ts.clone());
                    log.insert("timestamp".into(), ts);
                }
            }
            None => {
                if let Some(v) = &carried_time {
                    log.insert("timestamp".into(), v.clone());
                }
            }
        }
        out.push(log);
    }
    if out.is_empty() {
        return Err(hec(400, "No data", 5));
    }
    Ok(out)
}

// ---- http_server ----

fn frames(body: &[u8], framing: &Framing, default_lines: bool) -> Vec<Vec<u8>> {
    let lines = match framing {
        Framing::Newline => true,
        Framing::Bytes => false,
        Framing::Default => default_lines,
    };
    if !lines {
        let mut b = body.to_vec();
        while b.last().map_or(false, |c| *c == b'\n' || *c == b'\r') {
            b.pop();
        }
        return if b.is_empty() { vec![] } else { vec![b] };
    }
    body.split(|c| *c == b'\n')
        .map(|l| l.strip_suffix(b"\r").unwrap_or(l))
        .filter(|l| !l.is_empty())
        .map(<[u8]>::to_vec)
        .collect()
}

// One frame as event objects: bytes as "message", JSON objects as their keys
// (a JSON list gives one event per item).
fn decode(frame: &[u8], codec: &Codec) -> Result<Vec<ObjectMap>, String> {
    match codec {
        Codec::Bytes => {
            let mut o = ObjectMap::new();
            o.insert("message".into(), text(frame));
            Ok(vec![o])
        }
        Codec::Json => {
            let v: serde_json::Value = serde_json::from_slice(frame).map_err(|e| format!("the frame is not JSON: {e}"))?;
            let items = match v {
                serde_json::Value::Array(a) => a,
                other => vec![other],
            };
            items
                .into_iter()
                .map(|i| match vrlrt::json_to_value(i) {
                    Value::Object(o) => Ok(o),
                    other => {
                        let mut o = ObjectMap::new();
                        o.insert("message".into(), other);
                        Ok(o)
                    }
                })
                .collect()
        }
    }
}

pub async fn http_request(rt: Arc<ListenerRt>, peer: SocketAddr, req: Request<Incoming>) -> Resp {
    let SourceKind::Http { path, strict_path, method, codec, framing, auth, path_key, .. } = rt.source.as_ref().unwrap() else {
        unreachable!()
    };
    let req_path = req.uri().path().to_string();
    if (*strict_path && req_path != *path) || (!*strict_path && !req_path.starts_with(path.as_str())) {
        return reply(404, "Not found".into(), false);
    }
    if req.method().as_str() != method {
        return reply(405, "Method not allowed".into(), false);
    }
    let allowed = match auth {
        HttpAuth::None => true,
        HttpAuth::Basic { user, password } => {
            let want = base64::Engine::encode(&base64::engine::general_purpose::STANDARD, format!("{user}:{password}"));
            req.headers()
                .get("authorization")
                .and_then(|v| v.to_str().ok())
                .and_then(|v| v.strip_prefix("Basic "))
                .map_or(false, |v| same(v.trim(), &want))
        }
        HttpAuth::Custom { program, .. } => {
            let mut h = ObjectMap::new();
            for (k, v) in req.headers() {
                h.insert(k.as_str().into(), Value::Bytes(Bytes::copy_from_slice(v.as_bytes())));
            }
            let mut o = ObjectMap::new();
            o.insert("headers".into(), Value::Object(h));
            o.insert("address".into(), Value::from(peer.to_string()));
            let mut vrt = vrlrt::new_runtime();
            matches!(vrlrt::run(program, &mut vrt, Event::new(Value::Object(o))).1, Outcome::Value(Value::Boolean(true)))
        }
    };
    if !allowed {
        rt.comp.error("http_response_401", "request_failed", "receiving");
        return reply(401, "Unauthorized".into(), false);
    }
    let (headers, body) = match read_body(req).await {
        Ok(x) => x,
        Err(r) => return r,
    };
    let body = match decoded(&headers, body) {
        Ok(b) => b,
        Err(e) => {
            rt.comp.error("decoding_failed", "parser_failed", "receiving");
            return reply(400, e.into(), false);
        }
    };
    let mut objs = vec![];
    for f in frames(&body, framing, matches!(codec, Codec::Bytes)) {
        match decode(&f, codec) {
            Ok(mut o) => objs.append(&mut o),
            Err(e) => {
                rt.comp.error("decoding_failed", "parser_failed", "receiving");
                return reply(400, e, false);
            }
        }
    }
    let events: Vec<Event> = objs
        .into_iter()
        .map(|mut o| {
            o.insert(path_key.as_str().into(), Value::from(req_path.clone()));
            o.entry("timestamp".into()).or_insert_with(now);
            o.insert("source_type".into(), Value::from("http_server"));
            Event::new(Value::Object(o))
        })
        .collect();
    if events.is_empty() {
        return reply(200, String::new(), false);
    }
    match push(&rt.comp, events, body.len()).await {
        Ok(_) => reply(200, String::new(), false),
        Err(e) => {
            log::error("vector::sources::http_server", Some(&rt.comp.span()), "Events could not be delivered.", &e);
            reply(503, "the events could not be delivered".into(), false)
        }
    }
}

// ---- socket ----

pub fn socket_events(rt: &ListenerRt, peer: SocketAddr, frames: Vec<Vec<u8>>) -> Vec<Event> {
    let SourceKind::Socket { codec, host_key, port_key, .. } = rt.source.as_ref().unwrap() else { unreachable!() };
    let mut out = vec![];
    for f in frames {
        match decode(&f, codec) {
            Ok(objs) => {
                for mut o in objs {
                    o.insert(host_key.as_str().into(), Value::from(peer.ip().to_string()));
                    if let Some(k) = port_key {
                        o.insert(k.as_str().into(), Value::Integer(peer.port() as i64));
                    }
                    o.entry("timestamp".into()).or_insert_with(now);
                    o.insert("source_type".into(), Value::from("socket"));
                    out.push(Event::new(Value::Object(o)));
                }
            }
            Err(e) => {
                rt.comp.error("decoding_failed", "parser_failed", "receiving");
                log::log(log::Level::Warn, "vector::sources::socket", Some(&rt.comp.span()), "A frame could not be decoded.", Some(&e));
            }
        }
    }
    out
}

pub fn datagram_frames(rt: &ListenerRt, data: &[u8]) -> Vec<Vec<u8>> {
    let SourceKind::Socket { framing, .. } = rt.source.as_ref().unwrap() else { unreachable!() };
    frames(data, framing, false)
}

pub async fn tcp_lines<S: tokio::io::AsyncRead + Unpin>(rt_slot: Arc<std::sync::RwLock<Arc<ListenerRt>>>, mut stream: S, peer: SocketAddr) {
    use tokio::io::AsyncReadExt;
    let mut buf: Vec<u8> = Vec::with_capacity(64 << 10);
    let mut chunk = vec![0u8; 64 << 10];
    loop {
        let n = match stream.read(&mut chunk).await {
            Ok(0) | Err(_) => 0,
            Ok(n) => n,
        };
        let rt = rt_slot.read().unwrap().clone();
        let SourceKind::Socket { max_length, .. } = rt.source.as_ref().unwrap() else { return };
        let max_length = *max_length;
        if n == 0 {
            if !buf.is_empty() {
                let line = std::mem::take(&mut buf);
                let line = line.strip_suffix(b"\r").map(<[u8]>::to_vec).unwrap_or(line);
                let bytes = line.len();
                let evs = socket_events(&rt, peer, vec![line]);
                if !evs.is_empty() {
                    let _ = push(&rt.comp, evs, bytes).await;
                }
            }
            return;
        }
        buf.extend_from_slice(&chunk[..n]);
        let Some(last) = buf.iter().rposition(|c| *c == b'\n') else {
            if buf.len() > max_length {
                rt.comp.discarded(1, false);
                buf.clear();
            }
            continue;
        };
        let rest = buf.split_off(last + 1);
        let complete = std::mem::replace(&mut buf, rest);
        let bytes = complete.len();
        let lines: Vec<Vec<u8>> = complete[..complete.len() - 1]
            .split(|c| *c == b'\n')
            .map(|l| l.strip_suffix(b"\r").unwrap_or(l))
            .filter(|l| !l.is_empty() && l.len() <= max_length)
            .map(<[u8]>::to_vec)
            .collect();
        let evs = socket_events(&rt, peer, lines);
        if !evs.is_empty() {
            if let Err(e) = push(&rt.comp, evs, bytes).await {
                log::error("vector::sources::socket", Some(&rt.comp.span()), "Events could not be delivered.", &e);
            }
        }
    }
}

// ---- file ----

fn hostname() -> String {
    let mut b = [0u8; 256];
    let r = unsafe { libc::gethostname(b.as_mut_ptr() as *mut libc::c_char, b.len()) };
    if r != 0 {
        return "localhost".into();
    }
    let end = b.iter().position(|c| *c == 0).unwrap_or(b.len());
    String::from_utf8_lossy(&b[..end]).into_owned()
}

struct Tail {
    path: String,
    offset: u64,
    partial: Vec<u8>,
    // Multiline: lines waiting to be joined, where they began, when the last came.
    pending: Vec<Vec<u8>>,
    pending_from: u64,
    last_line: Instant,
}

fn checkpoint_path(dir: &std::path::Path, id: &str) -> std::path::PathBuf {
    dir.join(id).join("checkpoints.json")
}

pub fn run_file(comp: Comp, kind: SourceKind, data_dir: std::path::PathBuf, stop: Arc<AtomicBool>) {
    use std::io::{Seek, SeekFrom};
    use std::os::unix::fs::MetadataExt;
    let SourceKind::File { include, exclude, read_from_end, multiline, data_dir: own_dir } = kind else { return };
    let dir = own_dir.map(std::path::PathBuf::from).unwrap_or(data_dir);
    let cp = checkpoint_path(&dir, &comp.id);
    let _ = std::fs::create_dir_all(cp.parent().unwrap());
    let mut offsets: HashMap<String, u64> = std::fs::read_to_string(&cp)
        .ok()
        .and_then(|t| serde_json::from_str(&t).ok())
        .unwrap_or_default();
    let start_re = multiline.as_ref().and_then(|m| regex::bytes::Regex::new(&m.condition_pattern).ok());
    let host = hostname();
    let mut tails: HashMap<String, Tail> = HashMap::new();
    while !stop.load(Ordering::Relaxed) {
        let mut paths = vec![];
        for pat in &include {
            for p in glob::glob(pat).into_iter().flatten().flatten() {
                let s = p.to_string_lossy().into_owned();
                if !exclude.iter().any(|e| glob::Pattern::new(e).map_or(false, |g| g.matches(&s))) {
                    paths.push(s);
                }
            }
        }
        let mut changed = false;
        for path in paths {
            let Ok(mut f) = std::fs::File::open(&path) else { continue };
            let Ok(meta) = f.metadata() else { continue };
            let key = format!("{}:{}", meta.dev(), meta.ino());
            let t = tails.entry(key.clone()).or_insert_with(|| {
                let off = offsets.get(&key).copied().unwrap_or(if read_from_end { meta.len() } else { 0 });
                Tail { path: path.clone(), offset: off, partial: vec![], pending: vec![], pending_from: off, last_line: Instant::now() }
            });
            t.path = path.clone();
            if meta.len() < t.offset {
                t.offset = 0;
                t.partial.clear();
                t.pending.clear();
                t.pending_from = 0;
            }
            let read_at = t.offset + t.partial.len() as u64;
            let mut data = vec![];
            if meta.len() > read_at {
                if f.seek(SeekFrom::Start(read_at)).is_err() {
                    continue;
                }
                let _ = (&mut f).take((meta.len() - read_at).min(8 << 20)).read_to_end(&mut data);
            }
            let mut events = vec![];
            let mut consumed_to = None;
            if !data.is_empty() {
                t.partial.extend_from_slice(&data);
                let mut pos = t.offset;
                let buf = std::mem::take(&mut t.partial);
                let mut start = 0;
                for (i, c) in buf.iter().enumerate() {
                    if *c != b'\n' {
                        continue;
                    }
                    let line = &buf[start..i];
                    let line = line.strip_suffix(b"\r").unwrap_or(line).to_vec();
                    let line_start = pos;
                    pos += (i + 1 - start) as u64;
                    start = i + 1;
                    t.last_line = Instant::now();
                    match &start_re {
                        None => {
                            events.push(line);
                            consumed_to = Some(pos);
                        }
                        Some(re) => {
                            if re.is_match(&line) && !t.pending.is_empty() {
                                events.push(t.pending.join(&b'\n'));
                                t.pending.clear();
                                consumed_to = Some(line_start);
                            }
                            if t.pending.is_empty() {
                                t.pending_from = line_start;
                            }
                            t.pending.push(line);
                        }
                    }
                }
                t.partial = buf[start..].to_vec();
                t.offset = pos;
            }
            if let Some(m) = &multiline {
                if !t.pending.is_empty() && t.last_line.elapsed() >= Duration::from_millis(m.timeout_ms) {
                    events.push(t.pending.join(&b'\n'));
                    t.pending.clear();
                    consumed_to = Some(t.offset);
                }
            }
            if events.is_empty() {
                continue;
            }
            let bytes: usize = events.iter().map(|e| e.len() + 1).sum();
            let evs: Vec<Event> = events
                .into_iter()
                .map(|l| {
                    let mut o = ObjectMap::new();
                    o.insert("message".into(), Value::Bytes(Bytes::from(l)));
                    o.insert("file".into(), Value::from(path.clone()));
                    o.insert("host".into(), Value::from(host.clone()));
                    o.insert("timestamp".into(), now());
                    o.insert("source_type".into(), Value::from("file"));
                    Event::new(Value::Object(o))
                })
                .collect();
            // Retry until the pipeline takes them: lines are only checkpointed once held.
            loop {
                match push_blocking(&comp, evs.iter().map(Event::clone_event).collect(), bytes) {
                    Ok(_) => break,
                    Err(e) => {
                        log::error("vector::sources::file", Some(&comp.span()), "Lines could not be delivered.", &e);
                        if stop.load(Ordering::Relaxed) {
                            return;
                        }
                        std::thread::sleep(Duration::from_secs(1));
                    }
                }
            }
            let _ = consumed_to;
            let keep = if t.pending.is_empty() { t.offset } else { t.pending_from };
            offsets.insert(key, keep);
            changed = true;
        }
        if changed {
            let tmp = cp.with_extension("tmp");
            if std::fs::write(&tmp, serde_json::to_string(&offsets).unwrap_or_default()).is_ok() {
                let _ = std::fs::rename(&tmp, &cp);
            }
        }
        std::thread::sleep(Duration::from_millis(250));
    }
}

// ---- journald ----

pub fn run_journald(comp: Comp, kind: SourceKind, data_dir: std::path::PathBuf, stop: Arc<AtomicBool>) {
    use std::io::BufRead;
    let SourceKind::Journald { include_units, exclude_units, journalctl_path, data_dir: own_dir } = kind else { return };
    let dir = own_dir.map(std::path::PathBuf::from).unwrap_or(data_dir).join(&comp.id);
    let _ = std::fs::create_dir_all(&dir);
    let cursor_file = dir.join("checkpoint.txt");
    let unit = |u: &String| if u.contains('.') { u.clone() } else { format!("{u}.service") };
    let include: Vec<String> = include_units.iter().map(unit).collect();
    let exclude: Vec<String> = exclude_units.iter().map(unit).collect();
    while !stop.load(Ordering::Relaxed) {
        let mut cmd = std::process::Command::new(&journalctl_path);
        cmd.args(["--follow", "--all", "--show-cursor", "--output=json"]);
        match std::fs::read_to_string(&cursor_file).ok().map(|s| s.trim().to_string()).filter(|s| !s.is_empty()) {
            Some(c) => cmd.arg(format!("--after-cursor={c}")),
            None => cmd.arg("--since=2000-01-01"),
        };
        cmd.stdout(std::process::Stdio::piped()).stderr(std::process::Stdio::null()).stdin(std::process::Stdio::null());
        let mut child = match cmd.spawn() {
            Ok(c) => c,
            Err(e) => {
                log::error("vector::sources::journald", Some(&comp.span()), "journalctl could not be started.", &e.to_string());
                sleep_unless(&stop, Duration::from_secs(1));
                continue;
            }
        };
        let out = child.stdout.take().unwrap();
        let stop2 = stop.clone();
        let pid = child.id();
        // End the reader when the source stops.
        std::thread::spawn(move || {
            while !stop2.load(Ordering::Relaxed) {
                std::thread::sleep(Duration::from_millis(100));
            }
            unsafe { libc::kill(pid as i32, libc::SIGTERM) };
        });
        let mut reader = std::io::BufReader::new(out);
        let mut line = String::new();
        loop {
            let mut batch = vec![];
            let mut cursor = None;
            let mut bytes = 0;
            loop {
                line.clear();
                match reader.read_line(&mut line) {
                    Ok(0) | Err(_) => break,
                    Ok(n) => bytes += n,
                }
                if let Ok(serde_json::Value::Object(rec)) = serde_json::from_str::<serde_json::Value>(line.trim()) {
                    if let Some(serde_json::Value::String(c)) = rec.get("__CURSOR") {
                        cursor = Some(c.clone());
                    }
                    let u = rec.get("_SYSTEMD_UNIT").and_then(|v| v.as_str()).unwrap_or("").to_string();
                    let wanted = (include.is_empty() || include.contains(&u)) && !exclude.contains(&u);
                    let mut o = ObjectMap::new();
                    for (k, v) in rec {
                        let v = vrlrt::json_to_value(v);
                        match k.as_str() {
                            "MESSAGE" => o.insert("message".into(), v),
                            "_HOSTNAME" => o.insert("host".into(), v),
                            _ => o.insert(k.into(), v),
                        };
                    }
                    let ts = o
                        .get("__REALTIME_TIMESTAMP")
                        .and_then(|v| v.as_bytes().and_then(|b| std::str::from_utf8(b).ok()?.parse::<i64>().ok()))
                        .and_then(chrono::DateTime::from_timestamp_micros)
                        .map(Value::Timestamp)
                        .unwrap_or_else(now);
                    o.insert("timestamp".into(), ts);
                    o.insert("source_type".into(), Value::from("journald"));
                    if wanted {
                        batch.push(Event::new(Value::Object(o)));
                    }
                }
                if reader.buffer().is_empty() || batch.len() >= 1000 {
                    break;
                }
            }
            if batch.is_empty() && cursor.is_none() {
                break;
            }
            if !batch.is_empty() {
                while let Err(e) = push_blocking(&comp, batch.iter().map(Event::clone_event).collect(), bytes) {
                    log::error("vector::sources::journald", Some(&comp.span()), "Entries could not be delivered.", &e);
                    if stop.load(Ordering::Relaxed) {
                        return;
                    }
                    std::thread::sleep(Duration::from_secs(1));
                }
            }
            if let Some(c) = cursor {
                let _ = std::fs::write(&cursor_file, c);
            }
        }
        let _ = child.kill();
        let _ = child.wait();
        sleep_unless(&stop, Duration::from_secs(1));
    }
}

fn sleep_unless(stop: &AtomicBool, d: Duration) {
    let end = Instant::now() + d;
    while Instant::now() < end && !stop.load(Ordering::Relaxed) {
        std::thread::sleep(Duration::from_millis(50));
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn events(body: &str) -> Vec<serde_json::Value> {
        let objs = hec_events(body.as_bytes()).unwrap_or_else(|_| panic!("refused: {body}"));
        objs.into_iter().map(|o| serde_json::from_str(&vrlrt::value_to_json_text(&Value::Object(o))).unwrap()).collect()
    }

    fn refusal(body: &str) -> (u16, serde_json::Value) {
        let Err(r) = hec_events(body.as_bytes()) else { panic!("taken: {body}") };
        let status = r.status().as_u16();
        let rt = tokio::runtime::Builder::new_current_thread().build().unwrap();
        let b = rt.block_on(r.into_body().collect()).unwrap().to_bytes();
        (status, serde_json::from_slice(&b).unwrap())
    }

    #[test]
    fn collector_events_and_what_they_carry_over() {
        let e = events(r#"{"event":"a","host":"h1","index":"i","source":"s","sourcetype":"t","time":1.5}{"event":"b"}"#);
        assert_eq!(e[1]["message"], "b");
        for k in ["host", "splunk_index", "splunk_source", "splunk_sourcetype", "timestamp"] {
            assert_eq!(e[0][k], e[1][k], "{k}");
        }
        assert_eq!(e[0]["timestamp"], "1970-01-01T00:00:01.500Z");
        // A host that is not text is not taken, nor carried over.
        let e = events(r#"{"event":"a","host":"h1"}{"event":"b","host":5}{"event":"c"}"#);
        assert!(e[1].get("host").is_none());
        assert_eq!(e[2]["host"], "h1");
        // An object event gives its keys, "line" as the message; fields win;
        // other top-level keys are dropped; the last of a repeated key counts.
        let e = events(r#"{"event":{"line":"x","k":1},"fields":{"k":2},"other":[1,{"a":2}],"host":"a","host":"b"}"#);
        assert_eq!(e[0], serde_json::json!({"message": "x", "k": 2, "host": "b"}));
        let e = events("{\"ev\\u0065nt\":\"escaped key\"}\n");
        assert_eq!(e[0]["message"], "escaped key");
    }

    #[test]
    fn collector_refusals() {
        for (body, code, n) in [
            ("[1]", 6, Some(0)),
            (r#"{"event":"a"} 5"#, 6, Some(1)),
            (r#"{"event":"a"}{"event":"b""#, 6, Some(1)),
            (r#"{"event":"a"}{"host":"h"}"#, 12, Some(1)),
            (r#"{"event":null}"#, 12, Some(0)),
            (r#"{"event":""}"#, 13, Some(0)),
            (r#"{"event":{}}"#, 13, Some(0)),
            ("  ", 5, None),
        ] {
            let (status, v) = refusal(body);
            assert_eq!(status, 400, "{body}");
            assert_eq!(v["code"], code, "{body}");
            assert_eq!(v.get("invalid-event-number").and_then(|x| x.as_u64()), n.map(|n: u64| n), "{body}");
        }
    }
}
