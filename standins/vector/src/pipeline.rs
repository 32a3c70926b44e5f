// One running configuration's graph: events pushed by a source run through
// the transforms that read it, in order, and end in the sinks. A push returns
// once every sink holds the events (the disk buffer has synced them), with
// what an acknowledgement must wait for.
use std::collections::HashMap;
use std::sync::Arc;
use std::time::Instant;

use vrl::value::{ObjectMap, Value};

use crate::buffer::DiskBuffer;
use crate::config::{Config, SinkKind, TransformKind};
use crate::log;
use crate::metrics::{Busy, Comp};
use crate::sinks::SinkRt;
use crate::vrlrt::{self, Compiled, Event, Outcome};

pub enum TransformRt {
    Remap { program: Arc<Compiled>, drop_on_error: bool, drop_on_abort: bool },
    Route { routes: Vec<(String, Arc<Compiled>)> },
}

pub struct Node {
    comp: Comp,
    busy: Arc<Busy>,
    rt: TransformRt,
}

#[derive(Default)]
pub struct Receipt {
    pub waits: Vec<(Arc<DiskBuffer>, u64)>,
}

impl Receipt {
    pub fn done(&self) -> bool {
        self.waits.iter().all(|(b, s)| b.acked_seq() >= *s)
    }
}

pub struct Pipeline {
    nodes: HashMap<String, Node>,
    // Output name (a component id, or "route.name") to the components that
    // read it, transforms and sinks alike.
    consumers: HashMap<String, Vec<String>>,
    pub sinks: HashMap<String, Arc<SinkRt>>,
    pub busy: Vec<Arc<Busy>>,
}

impl Pipeline {
    pub fn build(cfg: &Config, sinks: HashMap<String, Arc<SinkRt>>) -> Pipeline {
        let mut nodes = HashMap::new();
        let mut consumers: HashMap<String, Vec<String>> = HashMap::new();
        let mut busy = vec![];
        for (id, t) in &cfg.transforms {
            let comp = Comp::new(id, "transform", t.kind.type_name());
            let b = Arc::new(Busy::new(comp.clone()));
            busy.push(b.clone());
            let rt = match &t.kind {
                TransformKind::Remap { program, drop_on_error, drop_on_abort, .. } => TransformRt::Remap {
                    program: program.clone(),
                    drop_on_error: *drop_on_error,
                    drop_on_abort: *drop_on_abort,
                },
                TransformKind::Route { routes } => {
                    TransformRt::Route { routes: routes.iter().map(|(n, _, p)| (n.clone(), p.clone())).collect() }
                }
            };
            nodes.insert(id.clone(), Node { comp, busy: b, rt });
            for i in &t.inputs {
                consumers.entry(i.clone()).or_default().push(id.clone());
            }
        }
        for (id, s) in &cfg.sinks {
            if matches!(s.kind, SinkKind::Prometheus { .. }) {
                continue;
            }
            for i in &s.inputs {
                consumers.entry(i.clone()).or_default().push(id.clone());
            }
        }
        Pipeline { nodes, consumers, sinks, busy }
    }

    // Blocking: runs the graph from the output `from`.
    pub fn push(&self, from: &str, events: Vec<Event>) -> Result<Receipt, String> {
        let mut receipt = Receipt::default();
        self.deliver(from, events, &mut receipt, 0)?;
        Ok(receipt)
    }

    fn deliver(&self, output: &str, mut events: Vec<Event>, r: &mut Receipt, depth: usize) -> Result<(), String> {
        if events.is_empty() || depth > 64 {
            return Ok(());
        }
        let Some(readers) = self.consumers.get(output) else { return Ok(()) };
        for (n, id) in readers.iter().enumerate() {
            let batch = if n + 1 == readers.len() {
                std::mem::take(&mut events)
            } else {
                events.iter().map(Event::clone_event).collect()
            };
            if let Some(node) = self.nodes.get(id) {
                for (out, evs) in self.run(node, id, batch) {
                    self.deliver(&out, evs, r, depth + 1)?;
                }
            } else if let Some(sink) = self.sinks.get(id) {
                if let Some(w) = sink.accept(batch)? {
                    r.waits.push(w);
                }
            }
        }
        Ok(())
    }

    fn run(&self, node: &Node, id: &str, events: Vec<Event>) -> Vec<(String, Vec<Event>)> {
        let started = Instant::now();
        node.comp.received(events.len(), None);
        let mut rt = vrlrt::new_runtime();
        let out = match &node.rt {
            TransformRt::Remap { program, drop_on_error, drop_on_abort } => {
                let mut kept = Vec::with_capacity(events.len());
                let (mut aborted, mut failed) = (0, 0);
                // The original is kept only where a failure or an abort can pass it on.
                let info = program.program.info();
                let keep = (info.fallible && !*drop_on_error) || (info.abortable && !*drop_on_abort);
                for ev in events {
                    let original = if keep { Some(ev.clone_event()) } else { None };
                    let (ev, outcome) = vrlrt::run(program, &mut rt, ev);
                    match outcome {
                        Outcome::Value(_) => split_into(ev, &mut kept),
                        Outcome::Abort(_) => {
                            if *drop_on_abort {
                                aborted += 1;
                            } else if let Some(o) = original {
                                kept.push(o);
                            }
                        }
                        Outcome::Error(e) => {
                            failed += 1;
                            if failed == 1 {
                                log::log(log::Level::Warn, "vector::transforms::remap", Some(&node.comp.span()),
                                    "Mapping failed with event.", Some(&e));
                            }
                            node.comp.error("conversion_failed", "conversion_failed", "processing");
                            if !*drop_on_error {
                                if let Some(o) = original {
                                    kept.push(o);
                                }
                            }
                        }
                    }
                }
                if aborted > 0 {
                    node.comp.discarded(aborted, true);
                }
                if failed > 0 && *drop_on_error {
                    node.comp.discarded(failed, false);
                }
                node.comp.sent(None, kept.len(), None);
                vec![(id.to_string(), kept)]
            }
            TransformRt::Route { routes } => {
                let mut outs: Vec<Vec<Event>> = routes.iter().map(|_| vec![]).collect();
                let mut unmatched = vec![];
                for ev in events {
                    let mut hits = vec![];
                    let mut ev = ev;
                    for (i, (_, p)) in routes.iter().enumerate() {
                        let (back, outcome) = vrlrt::run(p, &mut rt, ev);
                        ev = back;
                        if matches!(outcome, Outcome::Value(Value::Boolean(true))) {
                            hits.push(i);
                        }
                    }
                    match hits.len() {
                        0 => unmatched.push(ev),
                        _ => {
                            for &i in &hits[1..] {
                                outs[i].push(ev.clone_event());
                            }
                            outs[hits[0]].push(ev);
                        }
                    }
                }
                let mut res = vec![];
                for ((name, _), evs) in routes.iter().zip(outs) {
                    node.comp.sent(Some(name), evs.len(), None);
                    res.push((format!("{id}.{name}"), evs));
                }
                node.comp.sent(Some("_unmatched"), unmatched.len(), None);
                res.push((format!("{id}._unmatched"), unmatched));
                res
            }
        };
        node.busy.add(started.elapsed());
        out
    }
}

// A program may leave an array of objects: each becomes an event.
fn split_into(ev: Event, out: &mut Vec<Event>) {
    match ev.value {
        Value::Object(_) => out.push(ev),
        Value::Array(items) => {
            for v in items {
                let value = match v {
                    Value::Object(_) => v,
                    other => wrap(other),
                };
                out.push(Event { value, metadata: ev.metadata.clone(), secrets: ev.secrets.clone() });
            }
        }
        other => out.push(Event { value: wrap(other), metadata: ev.metadata, secrets: ev.secrets }),
    }
}

fn wrap(v: Value) -> Value {
    let mut m = ObjectMap::new();
    m.insert("message".into(), v);
    Value::Object(m)
}
