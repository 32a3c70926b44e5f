// The remap language: the crate's standard library less `http_request` (no
// outbound calls from a pipeline), plus the event-secret functions that live
// in Vector rather than in the crate.
use std::cell::{Cell, RefCell};
use std::collections::HashMap;
use std::rc::Rc;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::{Arc, OnceLock};

use vrl::compiler::prelude::*;
use vrl::compiler::runtime::{Runtime, Terminate};
use vrl::compiler::state::RuntimeState;
use vrl::compiler::{compile_with_state, CompileConfig, Program, SecretTarget, Target, TimeZone, TypeState};
use vrl::diagnostic::Formatter;
use vrl::path::{OwnedSegment, OwnedTargetPath, PathPrefix};
use vrl::value::{KeyString, ObjectMap, Secrets, Value};

pub fn functions() -> &'static [Box<dyn Function>] {
    static FNS: OnceLock<Vec<Box<dyn Function>>> = OnceLock::new();
    FNS.get_or_init(|| {
        let mut fns: Vec<Box<dyn Function>> = vrl::stdlib::all()
            .into_iter()
            .filter(|f| f.identifier() != "http_request")
            .map(faster)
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
    // The top-level keys the program can change, where assignments to them
    // are all it can change in an event.
    assigned: Option<Vec<KeyString>>,
    source: String,
    id: u64,
}

// What a remap keeps of an event to pass it on unchanged when the program
// fails or aborts: the whole event, or the values (or absence) of the only
// top-level keys the program can assign (in the order of `assigned`).
pub enum Kept {
    Whole(Event),
    Keys(Vec<Option<Value>>),
}

fn assigned_keys(program: &Program, source: &str) -> Option<Vec<KeyString>> {
    // del() and the secret functions change an event without an assignment.
    static MUTATORS: OnceLock<regex::Regex> = OnceLock::new();
    let mutators = MUTATORS.get_or_init(|| regex::Regex::new(r"\b(del|set_secret|remove_secret)\s*!?\s*\(").unwrap());
    if mutators.is_match(source) {
        return None;
    }
    let mut keys: Vec<KeyString> = vec![];
    for p in &program.info().target_assignments {
        if p.prefix != PathPrefix::Event {
            return None;
        }
        match p.path.segments.first() {
            Some(OwnedSegment::Field(k)) => {
                if !keys.contains(k) {
                    keys.push(k.clone());
                }
            }
            _ => return None,
        }
    }
    Some(keys)
}

static NEXT_ID: AtomicU64 = AtomicU64::new(0);

thread_local! {
    // Pipeline threads run their own copy of each program: the literals of
    // one shared copy are reference counts every thread would bump.
    static OWN_COPIES: Cell<bool> = const { Cell::new(false) };
    static COPIES: RefCell<HashMap<(u64, bool), Option<Rc<Program>>>> = RefCell::new(HashMap::new());
}

// Marks the calling thread as one that keeps copies of the programs it runs.
pub fn keep_program_copies() {
    OWN_COPIES.with(|c| c.set(true));
}

impl Compiled {
    // Calls `f` with this thread's copy of the program where it keeps one.
    // With `unused_result`, the copy is compiled with a last `null`, so that
    // its own last expression runs as a statement: a remap throws the result
    // away, and a last assignment then does not copy what it assigned.
    pub fn with_program<R>(&self, unused_result: bool, f: impl FnOnce(&Program) -> R) -> R {
        if !OWN_COPIES.with(Cell::get) {
            return f(&self.program);
        }
        match self.copy(unused_result) {
            Some(p) => f(&p),
            None => f(&self.program),
        }
    }

    // This thread's copy, compiled on first use where a configuration's
    // load did not compile it already.
    fn copy(&self, unused_result: bool) -> Option<Rc<Program>> {
        let key = (self.id, unused_result);
        COPIES.with(|m| {
            let mut m = m.borrow_mut();
            if let Some(p) = m.get(&key) {
                return p.clone();
            }
            // Copies of programs a reload retired are forgotten now and then.
            if m.len() >= 1024 {
                m.clear();
            }
            let state = TypeState::default();
            let compile = |s: &str| compile_with_state(s, functions(), &state, CompileConfig::default()).ok().map(|r| Rc::new(r.program));
            let p = if unused_result { compile(&format!("{}\nnull", self.source)) } else { None }.or_else(|| compile(&self.source));
            m.insert(key, p.clone());
            p
        })
    }

    // Compiles this thread's copy now, so that the first events after a load
    // do not wait for it.
    pub fn prepare_copy(&self, unused_result: bool) {
        if OWN_COPIES.with(Cell::get) {
            self.copy(unused_result);
        }
    }

    pub fn keep(&self, ev: &Event) -> Kept {
        match (&self.assigned, &ev.value) {
            (Some(keys), Value::Object(m)) => Kept::Keys(keys.iter().map(|k| m.get(k.as_str()).cloned()).collect()),
            _ => Kept::Whole(ev.clone_event()),
        }
    }

    // The event as it came, from what the failed run left of it.
    pub fn restore(&self, kept: Kept, mut ev: Event) -> Event {
        match kept {
            Kept::Whole(original) => original,
            Kept::Keys(values) => {
                let keys = self.assigned.as_deref().unwrap_or_default();
                if let Value::Object(m) = &mut ev.value {
                    for (k, v) in keys.iter().zip(values) {
                        match v {
                            Some(v) => {
                                m.insert(k.clone(), v);
                            }
                            None => {
                                m.remove(k.as_str());
                            }
                        }
                    }
                }
                ev
            }
        }
    }

    // The program's verdict without running it, where it is such a comparison.
    pub fn field_eq_matches(&self, event: &Value) -> Option<bool> {
        let (field, want) = self.field_eq.as_ref()?;
        Some(field_text(event, field).is_some_and(|t| t == &want[..]))
    }
}

// The text of a top-level field, where it is one.
pub fn field_text<'v>(event: &'v Value, field: &str) -> Option<&'v [u8]> {
    match event {
        Value::Object(m) => match m.get(field) {
            Some(Value::Bytes(b)) => Some(b),
            Some(Value::String(s)) => Some(s.as_bytes()),
            _ => None,
        },
        _ => None,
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
        Ok(result) => Ok(Arc::new(Compiled {
            assigned: assigned_keys(&result.program, source),
            program: result.program,
            field_eq: field_eq(source),
            source: source.to_string(),
            id: NEXT_ID.fetch_add(1, Ordering::Relaxed),
        })),
        Err(diagnostics) => Err(Formatter::new(source, diagnostics).to_string()),
    }
}

pub enum Outcome {
    Value(Value),
    Abort(String),
    Error(String),
}

// The secrets are shared: the events of one request carry the same ones,
// and a program that changes them changes its event's own copy.
pub struct Event {
    pub value: Value,
    pub metadata: Value,
    pub secrets: Arc<Secrets>,
}

impl Event {
    pub fn new(value: Value) -> Self {
        Event { value, metadata: Value::Object(ObjectMap::new()), secrets: Arc::default() }
    }
    pub fn clone_event(&self) -> Self {
        Event { value: self.value.clone(), metadata: self.metadata.clone(), secrets: self.secrets.clone() }
    }
}

// Runs a program over one event in place; the event keeps whatever the
// program did to it before an error or abort.
pub fn run(compiled: &Compiled, runtime: &mut Runtime, event: Event) -> (Event, Outcome) {
    run_program(&compiled.program, runtime, event)
}

pub fn run_program(program: &Program, runtime: &mut Runtime, event: Event) -> (Event, Outcome) {
    let mut target = EventTarget { value: event.value, metadata: event.metadata, secrets: event.secrets };
    let tz = TimeZone::default();
    let result = runtime.resolve(&mut target, program, &tz);
    runtime.clear();
    let outcome = match result {
        Ok(v) => Outcome::Value(v),
        Err(Terminate::Abort(e)) => Outcome::Abort(one_line(&e.to_string())),
        Err(Terminate::Error(e)) => Outcome::Error(one_line(&e.to_string())),
        Err(Terminate::Interrupted) => Outcome::Error("execution interrupted".into()),
    };
    (Event { value: target.value, metadata: target.metadata, secrets: target.secrets }, outcome)
}

// The crate's TargetValue with shared secrets.
#[derive(Debug)]
struct EventTarget {
    value: Value,
    metadata: Value,
    secrets: Arc<Secrets>,
}

// Maps up to this size are searched by a scan that compares lengths
// first: the tree's own search calls memcmp for each key it passes, and an
// event's maps are small.
const SCAN_MAX: usize = 32;

// Two names of the same length alike, compared in place up to 16 bytes
// (two loads that may overlap) rather than by a call.
#[inline]
fn same_name(a: &[u8], b: &[u8]) -> bool {
    let n = a.len();
    debug_assert_eq!(n, b.len());
    // Safety: each load lies inside both slices of length n.
    unsafe {
        let (pa, pb) = (a.as_ptr(), b.as_ptr());
        let w64 = |p: *const u8, at: usize| std::ptr::read_unaligned(p.add(at) as *const u64);
        let w32 = |p: *const u8, at: usize| std::ptr::read_unaligned(p.add(at) as *const u32);
        match n {
            0 => true,
            1..=3 => a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1],
            4..=7 => w32(pa, 0) == w32(pb, 0) && w32(pa, n - 4) == w32(pb, n - 4),
            8..=16 => w64(pa, 0) == w64(pb, 0) && w64(pa, n - 8) == w64(pb, n - 8),
            _ => a == b,
        }
    }
}

fn field<'m>(m: &'m ObjectMap, key: &str) -> Option<&'m Value> {
    if m.len() > SCAN_MAX {
        return m.get(key);
    }
    let k = key.as_bytes();
    m.iter().find(|(n, _)| n.len() == k.len() && same_name(n.as_bytes(), k)).map(|(_, v)| v)
}

fn field_mut<'m>(m: &'m mut ObjectMap, key: &str) -> Option<&'m mut Value> {
    if m.len() > SCAN_MAX {
        return m.get_mut(key);
    }
    let k = key.as_bytes();
    m.iter_mut().find(|(n, _)| n.len() == k.len() && same_name(n.as_bytes(), k)).map(|(_, v)| v)
}

// The value at a path of field names, as Value::get finds it; None where
// the path holds an index.
fn get_fields<'v>(root: &'v Value, path: &vrl::path::OwnedValuePath) -> Option<Option<&'v Value>> {
    let mut cur = root;
    for s in &path.segments {
        let OwnedSegment::Field(k) = s else { return None };
        cur = match cur {
            Value::Object(m) => match field(m, k.as_str()) {
                Some(v) => v,
                None => return Some(None),
            },
            _ => return Some(None),
        };
    }
    Some(Some(cur))
}

// Sets a path of field names whose parents are all objects already in
// place, as Value::insert would; false where it is left to Value::insert
// (a parent to make or to replace, an index, the root).
fn insert_fields(root: &mut Value, path: &vrl::path::OwnedValuePath, value: &mut Option<Value>) -> bool {
    let Some((OwnedSegment::Field(last), parents)) = path.segments.split_last() else { return false };
    let mut cur = root;
    for s in parents {
        let OwnedSegment::Field(k) = s else { return false };
        let Value::Object(m) = cur else { return false };
        match field_mut(m, k.as_str()) {
            Some(v @ Value::Object(_)) => cur = v,
            _ => return false,
        }
    }
    let Value::Object(m) = cur else { return false };
    let v = value.take().expect("a value to set");
    match field_mut(m, last.as_str()) {
        Some(slot) => *slot = v,
        None => {
            m.insert(last.clone(), v);
        }
    }
    true
}

impl Target for EventTarget {
    fn target_insert(&mut self, p: &OwnedTargetPath, value: Value) -> Result<(), String> {
        match p.prefix {
            PathPrefix::Event => {
                let mut value = Some(value);
                if !insert_fields(&mut self.value, &p.path, &mut value) {
                    self.value.insert(&p.path, value.take().expect("a value to set"));
                }
            }
            PathPrefix::Metadata => {
                self.metadata.insert(&p.path, value);
            }
        };
        Ok(())
    }

    fn target_get(&self, p: &OwnedTargetPath) -> Result<Option<&Value>, String> {
        Ok(match p.prefix {
            PathPrefix::Event => match get_fields(&self.value, &p.path) {
                Some(found) => found,
                None => self.value.get(&p.path),
            },
            PathPrefix::Metadata => self.metadata.get(&p.path),
        })
    }

    fn target_get_mut(&mut self, p: &OwnedTargetPath) -> Result<Option<&mut Value>, String> {
        Ok(match p.prefix {
            PathPrefix::Event => self.value.get_mut(&p.path),
            PathPrefix::Metadata => self.metadata.get_mut(&p.path),
        })
    }

    fn target_remove(&mut self, p: &OwnedTargetPath, compact: bool) -> Result<Option<Value>, String> {
        Ok(match p.prefix {
            PathPrefix::Event => self.value.remove(&p.path, compact),
            PathPrefix::Metadata => self.metadata.remove(&p.path, compact),
        })
    }
}

impl SecretTarget for EventTarget {
    fn get_secret(&self, key: &str) -> Option<&str> {
        self.secrets.get(key).map(AsRef::as_ref)
    }

    fn insert_secret(&mut self, key: &str, value: &str) {
        Arc::make_mut(&mut self.secrets).insert(key, value);
    }

    fn remove_secret(&mut self, key: &str) {
        Arc::make_mut(&mut self.secrets).remove(key);
    }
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

// write_json of a value with the named top-level fields left out.
pub fn write_json_except(v: &Value, except: &[String], out: &mut Vec<u8>) {
    let m = match v {
        Value::Object(m) if !except.is_empty() => m,
        _ => return write_json(v, out),
    };
    out.push(b'{');
    let mut n = 0;
    for (k, v) in m.iter() {
        if except.iter().any(|x| x == k.as_str()) {
            continue;
        }
        if n > 0 {
            out.push(b',');
        }
        n += 1;
        write_str(k.as_str(), out);
        out.push(b':');
        write_json(v, out);
    }
    out.push(b'}');
}

// write_json of an object with only the named top-level fields, in the
// map's order. A name's length is compared before its bytes: most keys left
// out differ in length from every kept one.
pub fn write_json_only(v: &Value, only: &[String], out: &mut Vec<u8>) {
    let Value::Object(m) = v else { return write_json(v, out) };
    out.push(b'{');
    let mut n = 0;
    for (k, v) in m.iter() {
        let k = k.as_str();
        if !only.iter().any(|w| w.len() == k.len() && w.as_bytes() == k.as_bytes()) {
            continue;
        }
        if n > 0 {
            out.push(b',');
        }
        n += 1;
        write_str(k, out);
        out.push(b':');
        write_json(v, out);
    }
    out.push(b'}');
}

// The JSON text of a value, byte for byte what `value_to_json_text` gives,
// written into `out` without the serializer's detours: strings scanned eight
// bytes at a time, timestamps without a format string.
pub fn write_json(v: &Value, out: &mut Vec<u8>) {
    match v {
        Value::Bytes(_) | Value::String(_) => write_str(&v.to_str_lossy().unwrap_or_default(), out),
        Value::Timestamp(ts) => write_timestamp(ts, out),
        Value::Object(m) => {
            out.push(b'{');
            for (n, (k, v)) in m.iter().enumerate() {
                if n > 0 {
                    out.push(b',');
                }
                write_str(k.as_str(), out);
                out.push(b':');
                write_json(v, out);
            }
            out.push(b'}');
        }
        Value::Array(a) => {
            out.push(b'[');
            for (n, v) in a.iter().enumerate() {
                if n > 0 {
                    out.push(b',');
                }
                write_json(v, out);
            }
            out.push(b']');
        }
        Value::Null => out.extend_from_slice(b"null"),
        Value::Boolean(b) => out.extend_from_slice(if *b { b"true" } else { b"false" }),
        Value::Integer(i) => write_int(*i, out),
        other => {
            let _ = serde_json::to_writer(&mut *out, other);
        }
    }
}

// An integer's decimal digits, as the serializer writes them.
fn write_int(i: i64, out: &mut Vec<u8>) {
    let mut buf = [0u8; 20];
    let mut at = buf.len();
    let mut n = i.unsigned_abs();
    loop {
        at -= 1;
        buf[at] = b'0' + (n % 10) as u8;
        n /= 10;
        if n == 0 {
            break;
        }
    }
    if i < 0 {
        out.push(b'-');
    }
    out.extend_from_slice(&buf[at..]);
}

const LOW: u64 = 0x0101_0101_0101_0101;
const HIGH: u64 = 0x8080_8080_8080_8080;

// The high bit of each of the eight bytes that is a control character, '"'
// or '\\'. Past the first such byte a flag may be set in error, so only the
// lowest is to be trusted (a borrow runs upwards only).
fn escape_mask(w: u64) -> u64 {
    let zero = |x: u64| x.wrapping_sub(LOW) & !x & HIGH;
    (w.wrapping_sub(LOW * 0x20) & !w & HIGH) | zero(w ^ (LOW * b'"' as u64)) | zero(w ^ (LOW * b'\\' as u64))
}

// The second byte of each byte's escape: 0 for none, b'u' for \u00XX.
const ESCAPES: [u8; 256] = {
    let mut t = [0u8; 256];
    let mut c = 0;
    while c < 0x20 {
        t[c] = b'u';
        c += 1;
    }
    t[0x08] = b'b';
    t[0x09] = b't';
    t[0x0a] = b'n';
    t[0x0c] = b'f';
    t[0x0d] = b'r';
    t[b'"' as usize] = b'"';
    t[b'\\' as usize] = b'\\';
    t
};

// Writes the escape of `c` at `p`; gives its length.
//
// Safety: six bytes at `p` are writable.
#[inline]
unsafe fn put_escape(c: u8, p: *mut u8) -> usize {
    const HEX: &[u8; 16] = b"0123456789abcdef";
    match ESCAPES[c as usize] {
        b'u' => {
            std::ptr::copy_nonoverlapping([b'\\', b'u', b'0', b'0', HEX[(c >> 4) as usize], HEX[(c & 15) as usize]].as_ptr(), p, 6);
            6
        }
        e => {
            *p = b'\\';
            *p.add(1) = e;
            2
        }
    }
}

// Eight bytes at a time, each clean word stored whole, straight into the
// vector's spare room: no copy call for the short runs between escapes (a
// row's text has a quote every few bytes). Room is reserved for the text and
// both quotes; an escape reserves what it adds.
fn write_str(s: &str, out: &mut Vec<u8>) {
    let b = s.as_bytes();
    let n = b.len();
    out.reserve(n + 2);
    let mut len = out.len();
    let mut i = 0;
    // Safety: the room for what is left of the text and the closing quote
    // stays reserved past `len`: a plain byte takes its own place, an escape
    // reserves anew, and a word stored whole (8 bytes) has at least 8 bytes
    // of the text still to come.
    unsafe {
        let mut p = out.as_mut_ptr();
        *p.add(len) = b'"';
        len += 1;
        while i + 8 <= n {
            let w = std::ptr::read_unaligned(b.as_ptr().add(i) as *const u64);
            std::ptr::write_unaligned(p.add(len) as *mut u64, w);
            let m = escape_mask(u64::from_le(w));
            if m == 0 {
                len += 8;
                i += 8;
                continue;
            }
            let at = i + (m.trailing_zeros() / 8) as usize;
            len += at - i;
            out.set_len(len);
            out.reserve(6 + (n - at - 1) + 1);
            p = out.as_mut_ptr();
            len += put_escape(b[at], p.add(len));
            i = at + 1;
        }
        while i < n {
            let c = b[i];
            if ESCAPES[c as usize] == 0 {
                *p.add(len) = c;
                len += 1;
            } else {
                out.set_len(len);
                out.reserve(6 + (n - i - 1) + 1);
                p = out.as_mut_ptr();
                len += put_escape(c, p.add(len));
            }
            i += 1;
        }
        *p.add(len) = b'"';
        out.set_len(len + 1);
    }
}

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, as the crate
// writes timestamps; years outside 0-9999 and leap seconds go the long way.
fn write_timestamp(ts: &chrono::DateTime<chrono::Utc>, out: &mut Vec<u8>) {
    use chrono::{Datelike, Timelike};
    let (year, nanos) = (ts.year(), ts.nanosecond());
    if !(0..=9999).contains(&year) || nanos >= 1_000_000_000 {
        write_str(&vrl::value::value::timestamp_to_string(ts), out);
        return;
    }
    fn put(out: &mut Vec<u8>, n: u32, width: usize, after: u8) {
        let mut buf = [b'0'; 9];
        let mut n = n;
        for k in (0..width).rev() {
            buf[k] = b'0' + (n % 10) as u8;
            n /= 10;
        }
        out.extend_from_slice(&buf[..width]);
        if after != 0 {
            out.push(after);
        }
    }
    out.push(b'"');
    put(out, year as u32, 4, b'-');
    put(out, ts.month(), 2, b'-');
    put(out, ts.day(), 2, b'T');
    put(out, ts.hour(), 2, b':');
    put(out, ts.minute(), 2, b':');
    put(out, ts.second(), 2, 0);
    if nanos != 0 {
        let (n, width) = if nanos % 1_000_000 == 0 {
            (nanos / 1_000_000, 3)
        } else if nanos % 1000 == 0 {
            (nanos / 1000, 6)
        } else {
            (nanos, 9)
        };
        out.push(b'.');
        put(out, n, width, 0);
    }
    out.extend_from_slice(b"Z\"");
}

// A function of the crate compiled our way where that runs cheaper, with
// the same results, errors and types; the crate's own compile otherwise.
type FasterCompile = fn(&dyn Function, &TypeState, &mut FunctionCompileContext, ArgumentList) -> Compiled2;

struct Faster(Box<dyn Function>, FasterCompile);

impl std::fmt::Debug for Faster {
    fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result {
        self.0.fmt(f)
    }
}

impl Function for Faster {
    fn identifier(&self) -> &'static str {
        self.0.identifier()
    }
    fn description(&self) -> &'static str {
        self.0.description()
    }
    fn category(&self) -> &'static str {
        self.0.category()
    }
    fn internal_failure_reasons(&self) -> &'static [&'static str] {
        self.0.internal_failure_reasons()
    }
    fn return_kind(&self) -> u16 {
        self.0.return_kind()
    }
    fn return_rules(&self) -> &'static [&'static str] {
        self.0.return_rules()
    }
    fn notices(&self) -> &'static [&'static str] {
        self.0.notices()
    }
    fn pure(&self) -> bool {
        self.0.pure()
    }
    fn parameters(&self) -> &'static [Parameter] {
        self.0.parameters()
    }
    fn examples(&self) -> &'static [Example] {
        self.0.examples()
    }
    fn closure(&self) -> Option<closure::Definition> {
        self.0.closure()
    }
    fn compile(&self, s: &TypeState, c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
        (self.1)(self.0.as_ref(), s, c, args)
    }
}

fn faster(f: Box<dyn Function>) -> Box<dyn Function> {
    let compile: FasterCompile = match f.identifier() {
        "includes" => compile_includes,
        "filter" => compile_filter,
        "is_object" | "is_string" => compile_type_test,
        "sha2" => compile_sha2,
        _ => return f,
    };
    Box::new(Faster(f, compile))
}

// includes() over a list written out in the program takes the list once at
// compile time instead of building it again at every call.
fn compile_includes(f: &dyn Function, s: &TypeState, c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
    // Folded over an empty state, so only a list made of literals counts,
    // never one a variable holds.
    let constant = args.optional("value").and_then(|e| e.resolve_constant(&TypeState::default()));
    match constant {
        Some(Value::Array(list)) => {
            let item = args.required_expr("item");
            // A variable is compared where it is, not copied first.
            let var = match &item {
                vrl::compiler::expression::Expr::Variable(v) => Some(v.ident().clone()),
                _ => None,
            };
            Ok(ConstIncludesFn { list, item: Box::new(item), var }.as_expr())
        }
        _ => f.compile(s, c, args),
    }
}

// sha2() of a text that is always a text keeps, per thread, the last few
// digests it made: a collector's program hashes the same token for every
// event. Any other call (a constant, a value that may not be a text) is the
// crate's own.
fn compile_sha2(f: &dyn Function, s: &TypeState, c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
    let value = args.required_expr("value");
    let text = value.type_def(s);
    let variant = match args.optional("variant") {
        None => Some("SHA-512/256".to_string()),
        Some(v) => v.resolve_constant(s).and_then(|v| v.to_str_lossy().map(|t| t.to_string())),
    };
    // The crate's compile still checks the variant and folds a constant.
    let theirs = f.compile(s, c, args)?;
    match variant {
        Some(variant) if value.resolve_constant(s).is_none() && text.is_infallible() && text.kind().is_bytes() => {
            Ok(Sha2Memo { value: Box::new(value), variant }.as_expr())
        }
        _ => Ok(theirs),
    }
}

#[derive(Debug, Clone)]
struct Sha2Memo {
    value: Box<dyn Expression>,
    variant: String,
}

thread_local! {
    // (variant, text, digest), the newest last.
    static SHA2_MADE: RefCell<Vec<(String, Vec<u8>, Value)>> = const { RefCell::new(vec![]) };
    static SHA2_PROGRAMS: RefCell<HashMap<String, Option<Rc<Program>>>> = RefCell::new(HashMap::new());
}

const SHA2_KEPT: usize = 8;

impl Sha2Memo {
    // The crate's sha2 over one text, run as a program of its own.
    fn digest(&self, text: &Value) -> Option<Value> {
        let program = SHA2_PROGRAMS.with(|m| {
            m.borrow_mut()
                .entry(self.variant.clone())
                .or_insert_with(|| {
                    static FNS: OnceLock<Vec<Box<dyn Function>>> = OnceLock::new();
                    let fns = FNS.get_or_init(|| {
                        vrl::stdlib::all().into_iter().filter(|f| matches!(f.identifier(), "sha2" | "string")).collect()
                    });
                    let src = format!("sha2(string!(.v), variant: {})", value_to_json_text(&Value::from(self.variant.as_str())));
                    compile_with_state(&src, fns, &TypeState::default(), CompileConfig::default()).ok().map(|r| Rc::new(r.program))
                })
                .clone()
        })?;
        let mut m = ObjectMap::new();
        m.insert("v".into(), text.clone());
        let mut rt = new_runtime();
        match run_program(&program, &mut rt, Event::new(Value::Object(m))).1 {
            Outcome::Value(v) => Some(v),
            _ => None,
        }
    }
}

impl FunctionExpression for Sha2Memo {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        let text = self.value.resolve(ctx)?;
        let bytes: &[u8] = match &text {
            Value::Bytes(b) => b,
            Value::String(s) => s.as_bytes(),
            other => return Err(format!("expected string, got {}", other.kind_str()).into()),
        };
        let hit = SHA2_MADE.with(|m| {
            m.borrow().iter().rev().find(|(v, t, _)| *v == self.variant && t[..] == *bytes).map(|(_, _, d)| d.clone())
        });
        if let Some(d) = hit {
            return Ok(d);
        }
        let d = self.digest(&text).ok_or("sha2: the digest cannot be made")?;
        SHA2_MADE.with(|m| {
            let mut m = m.borrow_mut();
            if m.len() >= SHA2_KEPT {
                m.remove(0);
            }
            m.push((self.variant.clone(), bytes.to_vec(), d.clone()));
        });
        Ok(d)
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::bytes().infallible()
    }
}

// is_object() and is_string() of a variable or an event path look at the
// value where it is instead of copying it first (an object whole).
fn compile_type_test(f: &dyn Function, s: &TypeState, c: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
    use vrl::compiler::expression::Expr;
    let at = match args.required_expr("value") {
        Expr::Variable(v) => TestAt::Variable(v.ident().clone()),
        Expr::Query(q) if q.external_path().is_some() => TestAt::Path(q.external_path().unwrap().clone()),
        _ => return f.compile(s, c, args),
    };
    let object = f.identifier() == "is_object";
    Ok(TypeTestFn { at, object }.as_expr())
}

#[derive(Debug, Clone)]
enum TestAt {
    Variable(vrl::parser::ast::Ident),
    Path(vrl::path::OwnedTargetPath),
}

#[derive(Debug, Clone)]
struct TypeTestFn {
    at: TestAt,
    // is_object, else is_string.
    object: bool,
}

impl FunctionExpression for TypeTestFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        // An unset variable or a missing field reads as null.
        let v = match &self.at {
            TestAt::Variable(ident) => ctx.state().variable(ident),
            TestAt::Path(path) => ctx.target().target_get(path).ok().flatten(),
        };
        Ok(Value::Boolean(v.is_some_and(|v| if self.object { v.is_object() } else { v.is_bytes() })))
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::boolean().infallible()
    }
}

// filter() binds the closure's variables once for the whole loop (as the
// crate's for_each does) rather than again for every element.
fn compile_filter(_: &dyn Function, _: &TypeState, _: &mut FunctionCompileContext, args: ArgumentList) -> Compiled2 {
    let value = args.required_expr("value");
    let closure = args.required_closure()?;
    let whole_event = matches!(&value, vrl::compiler::expression::Expr::Query(q)
        if q.external_path().is_some_and(|p| p.prefix == PathPrefix::Event && p.path.is_root()));
    let in_place = whole_event && !touches_event(&closure);
    let key_list = if in_place { key_list(&closure) } else { None };
    Ok(FilterFn { value: Box::new(value), closure, in_place, key_list }.as_expr())
}

// For a closure whose whole body is `includes([texts], key)` or its `!`, over
// its key variable and a written list of plain texts: the texts and whether
// the call is negated. Such a body is a function of the key alone, so its
// verdict needs no run of the closure. Read from the compiled body's debug
// text; any other shape (or text that needs escapes) gives None.
fn key_list(closure: &Closure) -> Option<(Vec<bytes::Bytes>, bool)> {
    static SHAPE: OnceLock<regex::Regex> = OnceLock::new();
    static ITEM: OnceLock<regex::Regex> = OnceLock::new();
    let shape = SHAPE.get_or_init(|| {
        regex::Regex::new(concat!(
            r#"^Block \{ inner: \[(?P<not>Unary\(Unary \{ variant: Not\(Not \{ inner: )?"#,
            r#"FunctionCall\(FunctionCall\("includes"\(FunctionArgument \{ ident: None, expr: Container\(Container \{ variant: Array\(Array \{ inner: \[(?P<list>[^\]\[]*)\] \}\) \}\) \}, "#,
            r#"FunctionArgument \{ ident: None, expr: Variable\(Variable \{ ident: Ident\((?P<var>[A-Za-z_][A-Za-z0-9_]*)\) \}\) \}\)\)\)"#,
            r#"(?P<close> \}\) \}\))?\], new_scope: true \}$"#,
        ))
        .unwrap()
    });
    let item = ITEM.get_or_init(|| regex::Regex::new(r#"^Literal\(String\("([A-Za-z0-9_@.:-]*)"\)\)$"#).unwrap());
    let d = format!("{:?}", closure.block);
    let c = shape.captures(&d)?;
    let negated = c.name("not").is_some();
    if negated != c.name("close").is_some() || closure.variables.first().map(|v| v.as_ref()) != Some(&c["var"]) {
        return None;
    }
    let list = &c["list"];
    let mut texts = vec![];
    if !list.is_empty() {
        for part in list.split(", ") {
            texts.push(bytes::Bytes::copy_from_slice(item.captures(part)?.get(1)?.as_str().as_bytes()));
        }
    }
    Some((texts, negated))
}

// Whether a closure's body may read or change the event. Known not to: a
// body whose compiled form names no query or assignment of the event or its
// metadata ("External" in its debug text) and holds no operation (printed as
// source text, which hides a query) and no call but includes (another call's
// closure is not printed at all).
fn touches_event(closure: &Closure) -> bool {
    let d = format!("{:?}", closure.block);
    d.contains("External") || d.contains("Op(") || d.matches("FunctionCall(\"").count() != d.matches("FunctionCall(\"includes\"").count()
}

#[cfg(test)]
thread_local! {
    static IN_PLACE_WALKS: Cell<u64> = const { Cell::new(0) };
    static LISTED_WALKS: Cell<u64> = const { Cell::new(0) };
}

#[derive(Debug, Clone)]
struct FilterFn {
    value: Box<dyn Expression>,
    closure: Closure,
    // `filter(.)` with a closure that never looks at the event: the event is
    // walked where it is instead of being copied whole first.
    in_place: bool,
    // With in_place: the closure as a list of keys (see key_list).
    key_list: Option<(Vec<bytes::Bytes>, bool)>,
}

impl FilterFn {
    // The kept members of the event, copied; the event is taken out of the
    // target while the closure runs (it cannot see it) and put back.
    fn resolve_in_place(&self, ctx: &mut Context) -> Resolved {
        #[cfg(test)]
        IN_PLACE_WALKS.with(|n| n.set(n.get() + 1));
        let root = vrl::path::OwnedTargetPath::event_root();
        let event = ctx.target_mut().target_remove(&root, false).ok().flatten().unwrap_or(Value::Null);
        let Value::Object(object) = event else {
            if !matches!(event, Value::Null) {
                let _ = ctx.target_mut().target_insert(&root, event);
            }
            return self.resolve_value(ctx);
        };
        if let Some((texts, negated)) = &self.key_list {
            #[cfg(test)]
            LISTED_WALKS.with(|n| n.set(n.get() + 1));
            let mut out = ObjectMap::new();
            for (key, value) in object.iter() {
                let k = key.as_bytes();
                // Length and first byte first: most texts differ there.
                let listed = texts.iter().any(|t| t.len() == k.len() && t.first() == k.first() && t.as_ref() == k);
                if listed != *negated {
                    out.insert(key.clone(), value.clone());
                }
            }
            let _ = ctx.target_mut().target_insert(&root, Value::Object(object));
            return Ok(Value::from(out));
        }
        let Closure { variables, block, .. } = &self.closure;
        let binds_value = variables.get(1).is_some_and(|v| !v.is_empty() && v.as_ref() != "_");
        let runner = closure::Runner::new(variables, |ctx| block.resolve(ctx));
        let got = (|| {
            let mut scoped = runner.scoped_loop(ctx);
            let mut out = ObjectMap::new();
            for (key, value) in object.iter() {
                let bound = if binds_value { value.clone() } else { Value::Null };
                let keep = scoped.run_key_value(key.clone(), bound)?;
                if keep.as_boolean().expect("compiler guarantees boolean return type") {
                    out.insert(key.clone(), value.clone());
                }
            }
            Ok(Value::from(out))
        })();
        let _ = ctx.target_mut().target_insert(&root, Value::Object(object));
        got
    }

    fn resolve_value(&self, ctx: &mut Context) -> Resolved {
        let value = self.value.resolve(ctx)?;
        let Closure { variables, block, .. } = &self.closure;
        // A value the closure does not name (`_`) is not copied for it.
        let binds_value = variables.get(1).is_some_and(|v| !v.is_empty() && v.as_ref() != "_");
        let runner = closure::Runner::new(variables, |ctx| block.resolve(ctx));
        let keep = |v: Value| v.as_boolean().expect("compiler guarantees boolean return type");
        match value {
            Value::Object(object) => {
                let mut scoped = runner.scoped_loop(ctx);
                let mut out = ObjectMap::new();
                for (key, value) in object {
                    let bound = if binds_value { value.clone() } else { Value::Null };
                    if keep(scoped.run_key_value(key.clone(), bound)?) {
                        out.insert(key, value);
                    }
                }
                Ok(out.into())
            }
            Value::Array(array) => {
                let mut scoped = runner.scoped_loop(ctx);
                let mut out = Vec::new();
                for (index, value) in array.into_iter().enumerate() {
                    let bound = if binds_value { value.clone() } else { Value::Null };
                    if keep(scoped.run_index_value(index, bound)?) {
                        out.push(value);
                    }
                }
                Ok(out.into())
            }
            _ => Err("function requires collection types as input".into()),
        }
    }
}

impl FunctionExpression for FilterFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        if self.in_place {
            return self.resolve_in_place(ctx);
        }
        self.resolve_value(ctx)
    }

    fn type_def(&self, ctx: &TypeState) -> TypeDef {
        let mut type_def = self.value.type_def(ctx);
        // Any element may go at runtime.
        if type_def.contains_array() {
            type_def.kind_mut().add_array(vrl::value::kind::Collection::any());
        }
        if type_def.contains_object() {
            type_def.kind_mut().add_object(vrl::value::kind::Collection::any());
        }
        type_def
    }
}

#[derive(Debug, Clone)]
struct ConstIncludesFn {
    list: Vec<Value>,
    item: Box<dyn Expression>,
    var: Option<vrl::parser::ast::Ident>,
}
impl FunctionExpression for ConstIncludesFn {
    fn resolve(&self, ctx: &mut Context) -> Resolved {
        if let Some(var) = &self.var {
            // An unset variable reads as null.
            let item = ctx.state().variable(var).unwrap_or(&Value::Null);
            return Ok(self.list.iter().any(|i| i == item).into());
        }
        let item = self.item.resolve(ctx)?;
        Ok(self.list.iter().any(|i| *i == item).into())
    }
    fn type_def(&self, _: &TypeState) -> TypeDef {
        TypeDef::boolean().infallible()
    }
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

    // Names of every length up to 20 are alike only where every byte is.
    #[test]
    fn names_compared_in_place() {
        for n in 0..=20usize {
            let a: Vec<u8> = (0..n as u8).map(|i| b'a' + i).collect();
            assert!(same_name(&a, &a.clone()), "{n}");
            for at in 0..n {
                let mut b = a.clone();
                b[at] ^= 0x20;
                assert!(!same_name(&a, &b), "{n} at {at}");
            }
        }
    }

    // The event's own field reads and writes find and change what the
    // crate's Value::get and Value::insert do, over maps small and large.
    #[test]
    fn field_paths_as_the_crate_reads_and_writes_them() {
        let mut big = serde_json::Map::new();
        for i in 0..40 {
            big.insert(format!("k{i}"), serde_json::json!(i));
        }
        let events = [
            serde_json::json!({"a": 1, "ab": {"c": "x", "cd": {"e": [1, 2]}}, "b": "s", "": 0, "fields": "text"}),
            serde_json::json!({"fields": {"user": "u", "n": 2}, "host": null}),
            serde_json::Value::Object(big.clone()),
            serde_json::json!({"big": big}),
            serde_json::json!("not an object"),
        ];
        let paths = [".", ".a", ".ab", ".b", ".ab.c", ".ab.cd.e", ".ab.cd.e[1]", ".ab.c.d", ".fields", ".fields.user", ".fields.new",
            ".fields.x.y", ".host", ".host.z", ".missing", ".\"\"", ".k7", ".k39", ".k40", ".big.k3", ".big.nope", ".a[0]", ".new.deep.path"];
        for ev in &events {
            for path in paths {
                let p = vrl::path::parse_target_path(path).unwrap_or_else(|e| panic!("{path}: {e}"));
                let value = Value::from(ev.clone());
                let t = EventTarget { value: value.clone(), metadata: Value::Object(ObjectMap::new()), secrets: Arc::default() };
                assert_eq!(t.target_get(&p).unwrap(), value.get(&p.path), "{path} of {ev}");
                let mut t = t;
                let mut want = value.clone();
                want.insert(&p.path, Value::from("set"));
                t.target_insert(&p, Value::from("set")).unwrap();
                assert_eq!(t.value, want, "{path} = set in {ev}");
            }
        }
    }

    #[test]
    fn json_text_as_the_serializer_writes_it() {
        let mut strings: Vec<String> = (0u8..128).map(|c| format!("ab{}cdefghij", c as char)).collect();
        strings.extend(["", "\"", "plain text longer than eight", "ünïcødé ☃ and \u{1F600}", "tab\tin\nlines\r\u{7f}"].map(String::from));
        for k in 0..20 {
            strings.push(format!("{}\"{}", "x".repeat(k), "y".repeat(20 - k)));
        }
        // Several bytes to escape in one eight-byte word, side by side or
        // apart, beside multi-byte characters.
        let parts = ["\"", "\\", "\n", "\u{1}", "\u{1f}", "é", "☃", "a", " ", "\u{7f}"];
        for k in 0..12 {
            for (n, p) in parts.iter().enumerate() {
                for q in &parts[n..] {
                    for gap in 0..4 {
                        strings.push(format!("{}{p}{}{q}{}", "x".repeat(k), "y".repeat(gap), "z".repeat(11 - k)));
                    }
                }
            }
        }
        strings.push(r#"{"user": "u0", "path": "/item/0", "status": 200, "bytes": 0, "n": 0}"#.to_string());
        let mut values: Vec<Value> = strings.iter().map(|s| Value::from(s.as_str())).collect();
        values.push(Value::Bytes(bytes::Bytes::from_static(b"bad \xff utf-8 \xc3")));
        for t in ["2026-12-01T10:00:00Z", "2026-12-01T10:00:00.5Z", "2026-12-01T10:00:00.123456Z", "2026-12-01T10:00:00.000000001Z",
                  "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"] {
            values.push(Value::Timestamp(t.parse().unwrap()));
        }
        values.push(Value::Timestamp(chrono::DateTime::from_timestamp(-70_000_000_000, 0).unwrap()));
        values.push(Value::Timestamp(chrono::DateTime::from_timestamp(300_000_000_000, 7).unwrap()));
        values.push(json_to_value(serde_json::json!({"a": [1, -2.5, 1e300, true, null, {"k\"ey": "v"}], "": {}, "z": [], "i": i64::MIN})));
        for i in [0, 1, -1, 9, 10, -10, 99, 100, 12345, -987654321, i64::MAX, i64::MIN, i64::MIN + 1] {
            values.push(Value::Integer(i));
        }
        for v in values {
            let mut got = vec![];
            write_json(&v, &mut got);
            assert_eq!(String::from_utf8(got).unwrap(), value_to_json_text(&v));
        }
    }

    // Our includes and filter, and a remap's thread copy ending in null, give
    // what the crate's own functions and program give: the result or the
    // error, and the event left behind.
    #[test]
    fn faster_functions_and_copies_as_the_crate_runs_them() {
        let programs = [
            r#"includes(["a", 1, true, null, [1], {"k": 2}], .x)"#,
            r#"l = ["a", "b"]; includes(l, .x)"#,
            r#"includes(array!(.list), .x)"#,
            r#"includes([.x, "b"], "b")"#,
            r#".n = length(filter(.) -> |key, _v| { !includes(["x", "list"], key) })"#,
            r#"key = "outer"; v = 1; .kept = filter(.) -> |key, v| { key != "x" }; .after = [key, v]"#,
            r#".odd = filter(array!(.list)) -> |i, v| { mod(i, 2) == 0 || v == "b" }"#,
            r#"filter(.) -> |k, v| { if k == "x" { to_int!(v) > 0 } else { true } }"#,
            r#".f = filter({"a": 1, "b": 2}) -> |k, _| { n = 1; k == "a" }"#,
            r#".f = filter(.) -> |key, _| { !includes(["x", "list"], key) }"#,
            r#".f = filter(array!(.list)) -> |_, v| { includes(["b", "c"], v) }"#,
            // Closures that read or change the event see it as the crate's filter leaves it.
            r#".f = filter(.) -> |k, _| { exists(.x) && k != "x" }"#,
            r#".f = filter(.) -> |k, _| { .seen = k; true }"#,
            r#".f = filter(.) -> |k, _| { includes(keys(.), k) && k != "list" }"#,
            r#".f = filter(.) -> |k, _| { n = 0; for_each(object(.other) ?? {}) -> |i, _| { n = n + 1 }; n == 0 }"#,
            r#".f = filter(.) -> |k, _| { %m = k; true }; .m = %m"#,
            r#".f = filter(.) -> |_, v| { v != null }; .g = filter(.) -> |k, _| { k == "f" }"#,
            r#".f = filter(.) -> |k, _| { for_each([1]) -> |_, _| { .x = k }; true }"#,
            r#".f = filter(.) -> |k, v| { !includes(["x", ["a", "b", "c"]], v) }"#,
            r#"key = "x"; .f = filter(.) -> |key, _| { !includes(["x", "other"], key) }; .k = key"#,
            r#".f = filter(.) -> |key, _| { includes(["x", "other"], key) }"#,
            r#".f = filter(.) -> |key, _| { includes([], key) }"#,
            r#".f = filter(.) -> |k, _| { includes(["x", 1, "li\"st"], k) }"#,
            r#"other = "list"; .f = filter(.) -> |k, _| { includes(["x"], other) }"#,
            r#".o = [is_object(.), is_object(.list), is_object(.other), is_object(.other.deep), is_object(.none), is_object(%m)]"#,
            r#".s = [is_string(.x), is_string(.list), is_string(.list[0]), is_string(.none), is_string(%)]"#,
            r#"v = .other; w = .x; .t = [is_object(v), is_string(v), is_object(w), is_string(w)]"#,
            r#".t = [is_object({"a": .x}), is_string(to_string(.x) ?? null), is_object(object(.other) ?? null)]"#,
            r#"v = .x; .got = includes(["a", 1, null], v); v = [v]; .whole = includes([["a"], [1]], v)"#,
            r#".x = "changed"; .y = del(.x)"#,
            r#".x = 1; abort"#,
            r#"# ends in a comment"#,
            // A digest made once is given again, for its own text and variant alone.
            r#".h = [sha2(to_string(.x) ?? "", variant: "SHA-256"), sha2(to_string(.x) ?? ""), sha2("x"), sha2(to_string(.x) ?? "", variant: "SHA-224")]"#,
            r#".h = sha2(to_string(.x) ?? "", variant: "SHA-256"); .g = sha2(to_string(.x) ?? "", variant: "SHA-256"); .k = sha2(encode_json(.list))"#,
            r#".h = sha2(string(.x) ?? "n", variant: "SHA-512")"#,
        ];
        let events = [
            r#"{"x": "a", "list": ["a", "b", "c"]}"#,
            r#"{"x": 1, "list": []}"#,
            r#"{"x": "zz", "list": ["b"], "other": {"deep": [1]}}"#,
            r#"{"list": "not a list"}"#,
        ];
        let crate_fns: Vec<Box<dyn Function>> =
            vrl::stdlib::all().into_iter().filter(|f| f.identifier() != "http_request").collect();
        let outcome_text = |o: &Outcome| match o {
            Outcome::Value(v) => format!("value {}", value_to_json_text(v)),
            Outcome::Abort(e) => format!("abort {e}"),
            Outcome::Error(e) => format!("error {e}"),
        };
        keep_program_copies();
        let mut rt = new_runtime();
        for src in programs {
            let ours = compile(src).unwrap_or_else(|e| panic!("{src}: {e}"));
            let theirs = compile_with_state(src, &crate_fns, &TypeState::default(), CompileConfig::default())
                .unwrap_or_else(|_| panic!("{src}: the crate does not compile it"))
                .program;
            for ev in events {
                let input = || Event::new(json_to_value(serde_json::from_str(ev).unwrap()));
                let (want_ev, want) = run_program(&theirs, &mut rt, input());
                let (got_ev, got) = run(&ours, &mut rt, input());
                assert_eq!(outcome_text(&got), outcome_text(&want), "{src} over {ev}");
                assert_eq!(got_ev.value, want_ev.value, "{src} over {ev}");
                let (copy_ev, copy) = ours.with_program(true, |p| run_program(p, &mut rt, input()));
                assert_eq!(matches!(copy, Outcome::Value(_)), matches!(want, Outcome::Value(_)), "{src} over {ev}");
                if !matches!(want, Outcome::Value(_)) {
                    assert_eq!(outcome_text(&copy), outcome_text(&want), "{src} over {ev}");
                }
                assert_eq!(copy_ev.value, want_ev.value, "{src} over {ev}");
            }
        }
    }

    // filter(.) walks the event in place only where the closure cannot see it.
    #[test]
    fn filter_walks_the_event_in_place_only_where_the_closure_cannot_see_it() {
        let mut rt = new_runtime();
        let mut in_place = |src: &str| {
            let c = compile(src).unwrap_or_else(|e| panic!("{src}: {e}"));
            let before = IN_PLACE_WALKS.with(Cell::get);
            run(&c, &mut rt, Event::new(json_to_value(serde_json::json!({"a": 1, "b": {"c": 2}}))));
            IN_PLACE_WALKS.with(Cell::get) > before
        };
        assert!(in_place(r#"hf = filter(.) -> |key, _| { !includes(["a", "b"], key) }"#));
        assert!(in_place(r#"hf = filter(.) -> |key, v| { includes(["a", "b"], v) }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { !includes(["a"], key) && exists(.x) }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { includes([1], length(.)) }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { for_each([1]) -> |_, _| { .x = 1 }; true }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { exists(.a) }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { .b = 1; true }"#));
        assert!(!in_place(r#"hf = filter(.) -> |key, _| { %m = 1; true }"#));
        assert!(!in_place(r#"hf = filter(object!(.b)) -> |key, _| { !includes(["c"], key) }"#));
        // The bodies whose verdict is read from their list without a run.
        let mut listed = |body: &str| {
            let src = format!("other = \"a\"; f = filter(.) -> |key, _| {{ {body} }}");
            let c = compile(&src).unwrap_or_else(|e| panic!("{src}: {e}"));
            let before = LISTED_WALKS.with(Cell::get);
            run(&c, &mut rt, Event::new(json_to_value(serde_json::json!({"a": 1}))));
            LISTED_WALKS.with(Cell::get) > before
        };
        assert!(listed(r#"!includes(["a", "b_c", "x.y@z:1-2"], key)"#));
        assert!(listed(r#"includes(["a"], key)"#));
        assert!(listed(r#"includes([], key)"#));
        assert!(!listed(r#"includes(["a", 1], key)"#));
        assert!(!listed(r#"includes(["a"], other)"#));
        assert!(!listed(r#"includes(["a\"b"], key)"#));
        assert!(!listed(r#"includes(["a", ["b"]], key)"#));
        assert!(!listed(r#"!!includes(["a"], key)"#));
        assert!(!listed(r#"includes(["a"], key); true"#));
    }

    // What a failed or aborted run passes on is the event as it came, whether
    // the remap kept all of it or only the keys the program assigns.
    #[test]
    fn a_failed_run_passes_on_the_event_as_it_came() {
        let programs = [
            (r#".fields = merge(object(.fields) ?? {}, {"a": 1}); .new = 1; .n = to_int!(.s)"#, true),
            (r#".fields.deep.x = 1; ._time = now(); .orvanel_parse_error = {"e": 1}; .n = to_int!(.s)"#, true),
            (r#"for_each(object(.o) ?? {}) -> |k, v| { .fields = set!(object(.fields) ?? {}, [k], v) }; .n = to_int!(.s)"#, true),
            (r#".x = 1; if .s == "stop" { abort }; .n = to_int!(.s)"#, true),
            (r#".x = 1; del(.fields); .n = to_int!(.s)"#, false),
            (r#". = {"a": 1}; .n = to_int!(.s)"#, false),
            (r#"%meta = 1; .n = to_int!(.s)"#, false),
            (r#".x = 1; set_secret("k", "v"); .n = to_int!(.s)"#, false),
        ];
        let events = [
            r#"{"s": "x", "fields": {"k": "v"}, "o": {"p": 1}, "x": "old"}"#,
            r#"{"s": "stop", "fields": "not an object"}"#,
            r#"{"s": "12", "fields": {"deep": {"y": 2}}}"#,
            r#"{"s": [1]}"#,
        ];
        let mut rt = new_runtime();
        for (src, narrow) in programs {
            let c = compile(src).unwrap_or_else(|e| panic!("{src}: {e}"));
            assert_eq!(c.assigned.is_some(), narrow, "{src}");
            for ev in events {
                let mut input = Event::new(json_to_value(serde_json::from_str(ev).unwrap()));
                Arc::make_mut(&mut input.secrets).insert("t", "s");
                let want = input.clone_event();
                let kept = c.keep(&input);
                let (after, outcome) = run(&c, &mut rt, input);
                if let Outcome::Value(_) = outcome {
                    continue;
                }
                let got = c.restore(kept, after);
                assert_eq!(got.value, want.value, "{src} over {ev}");
                assert_eq!(got.metadata, want.metadata, "{src} over {ev}");
                assert_eq!(got.secrets, want.secrets, "{src} over {ev}");
            }
        }
    }

    // The kept fields are written as the whole object less the others would be.
    #[test]
    fn only_fields_keep_what_they_name() {
        let v = json_to_value(serde_json::json!({"_raw": "r", "_time": "t", "a\"b": 1, "fields": {"k": [1]}, "host": "h",
                                                 "index": null, "source_type": "x", "z": {}}));
        let lists: [&[&str]; 6] = [&["_raw", "fields", "host", "index"], &[], &["zz"], &["_raw", "a\"b", "z"],
                                   &["", "_time", "aa", "host", "source", "sourcetype"], &["z"]];
        for list in lists {
            let only: Vec<String> = list.iter().map(|s| s.to_string()).collect();
            let Value::Object(m) = &v else { unreachable!() };
            let kept: ObjectMap = m.iter().filter(|(k, _)| list.contains(&k.as_str())).map(|(k, x)| (k.clone(), x.clone())).collect();
            let mut got = vec![];
            write_json_only(&v, &only, &mut got);
            assert_eq!(String::from_utf8(got).unwrap(), value_to_json_text(&Value::Object(kept)), "{list:?}");
        }
    }

    #[test]
    fn no_outbound_requests() {
        assert!(functions().iter().all(|f| f.identifier() != "http_request"));
        assert!(compile("http_request(\"http://127.0.0.1:9/\")").is_err());
    }
}
