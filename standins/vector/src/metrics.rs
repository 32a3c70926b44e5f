// Vector's own metrics, kept in one registry and written in the Prometheus
// text format by the exporter sink (names carry the "vector_" namespace).
use std::collections::BTreeMap;
use std::sync::{Mutex, OnceLock};
use std::time::Instant;

type Key = (String, Vec<(String, String)>);

#[derive(Default)]
struct Inner {
    counters: BTreeMap<Key, f64>,
    gauges: BTreeMap<Key, f64>,
}

fn reg() -> &'static Mutex<Inner> {
    static R: OnceLock<Mutex<Inner>> = OnceLock::new();
    R.get_or_init(|| Mutex::new(Inner::default()))
}

pub fn started_at() -> &'static Instant {
    static T: OnceLock<Instant> = OnceLock::new();
    T.get_or_init(Instant::now)
}

fn key(name: &str, labels: &[(&str, &str)]) -> Key {
    let mut l: Vec<(String, String)> = labels.iter().map(|(k, v)| (k.to_string(), v.to_string())).collect();
    l.sort();
    (name.to_string(), l)
}

pub fn add(name: &str, labels: &[(&str, &str)], v: f64) {
    let mut r = reg().lock().unwrap();
    *r.counters.entry(key(name, labels)).or_insert(0.0) += v;
}

pub fn set(name: &str, labels: &[(&str, &str)], v: f64) {
    let mut r = reg().lock().unwrap();
    r.gauges.insert(key(name, labels), v);
}

// Drops the series of components that no longer run.
pub fn retain_components(live: &std::collections::HashSet<String>) {
    let mut r = reg().lock().unwrap();
    let keep = |k: &Key| k.1.iter().find(|(n, _)| n == "component_id").map_or(true, |(_, v)| live.contains(v));
    r.gauges.retain(|k, _| keep(k));
}

fn escape(v: &str) -> String {
    v.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n")
}

fn write_series(out: &mut String, map: &BTreeMap<Key, f64>, typ: &str) {
    let mut last = "";
    for ((name, labels), v) in map {
        if name != last {
            out.push_str(&format!("# HELP vector_{name} {name}\n# TYPE vector_{name} {typ}\n"));
            last = name;
        }
        out.push_str("vector_");
        out.push_str(name);
        if !labels.is_empty() {
            let l: Vec<String> = labels.iter().map(|(k, v)| format!("{k}=\"{}\"", escape(v))).collect();
            out.push('{');
            out.push_str(&l.join(","));
            out.push('}');
        }
        out.push_str(&format!(" {v}\n"));
    }
}

pub fn render() -> String {
    set("uptime_seconds", &[], started_at().elapsed().as_secs_f64());
    let r = reg().lock().unwrap();
    let mut out = String::new();
    write_series(&mut out, &r.counters, "counter");
    write_series(&mut out, &r.gauges, "gauge");
    out
}

// One component's labels and its counters.
#[derive(Clone, Debug)]
pub struct Comp {
    pub id: String,
    pub kind: &'static str,
    pub typ: &'static str,
}

impl Comp {
    pub fn new(id: &str, kind: &'static str, typ: &'static str) -> Self {
        Comp { id: id.to_string(), kind, typ }
    }
    fn labels<'a>(&'a self, extra: &[(&'a str, &'a str)]) -> Vec<(&'a str, &'a str)> {
        let mut l = vec![("component_id", self.id.as_str()), ("component_kind", self.kind), ("component_type", self.typ)];
        l.extend_from_slice(extra);
        l
    }
    pub fn add(&self, name: &str, extra: &[(&str, &str)], v: f64) {
        add(name, &self.labels(extra), v)
    }
    pub fn set(&self, name: &str, extra: &[(&str, &str)], v: f64) {
        set(name, &self.labels(extra), v)
    }
    pub fn received(&self, events: usize, bytes: Option<usize>) {
        self.add("component_received_events_total", &[], events as f64);
        if let Some(b) = bytes {
            self.add("component_received_event_bytes_total", &[], b as f64);
            if self.kind == "source" {
                self.add("component_received_bytes_total", &[], b as f64);
            }
        }
    }
    pub fn sent(&self, output: Option<&str>, events: usize, bytes: Option<usize>) {
        let labels: Vec<(&str, &str)> = output.map(|o| vec![("output", o)]).unwrap_or_default();
        self.add("component_sent_events_total", &labels, events as f64);
        if let Some(b) = bytes {
            self.add("component_sent_event_bytes_total", &labels, b as f64);
        }
    }
    pub fn discarded(&self, events: usize, intentional: bool) {
        self.add("component_discarded_events_total", &[("intentional", if intentional { "true" } else { "false" })], events as f64);
    }
    pub fn error(&self, error_code: &str, error_type: &str, stage: &str) {
        self.add(
            "component_errors_total",
            &[("error_code", error_code), ("error_type", error_type), ("stage", stage)],
            1.0,
        );
    }
    pub fn span(&self) -> crate::log::Span {
        crate::log::Span { id: self.id.clone(), kind: self.kind, typ: self.typ }
    }
}

// Busy time per component, turned into the utilization gauge every few
// seconds.
pub struct Busy {
    comp: Comp,
    nanos: std::sync::atomic::AtomicU64,
}

impl Busy {
    pub fn new(comp: Comp) -> Self {
        Busy { comp, nanos: std::sync::atomic::AtomicU64::new(0) }
    }
    pub fn add(&self, d: std::time::Duration) {
        self.nanos.fetch_add(d.as_nanos() as u64, std::sync::atomic::Ordering::Relaxed);
    }
    pub fn publish(&self, window: std::time::Duration) {
        let n = self.nanos.swap(0, std::sync::atomic::Ordering::Relaxed) as f64;
        let u = (n / window.as_nanos().max(1) as f64).clamp(0.0, 1.0);
        self.comp.set("utilization", &[], u);
    }
}
