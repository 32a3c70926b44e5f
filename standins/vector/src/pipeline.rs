// One running configuration's graph: events pushed by a source run through
// the transforms that read it, in order, and end in the sinks. A push returns
// once every sink holds the events (the disk buffer has synced them), with
// what an acknowledgement must wait for.
use std::collections::{HashMap, HashSet, VecDeque};
use std::sync::{mpsc, Arc, Mutex, OnceLock};
use std::cell::RefCell;
use std::time::Instant;

use vrl::compiler::runtime::Runtime;
use vrl::value::{ObjectMap, Value};

use crate::buffer::DiskBuffer;
use crate::config::{Config, SinkKind, TransformKind};
use crate::log;
use crate::metrics::{Busy, Comp};
use crate::sinks::{Prepared, SinkRt};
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

// What reached the sinks, by path.
type Outs = Vec<(Vec<u16>, Arc<SinkRt>, Prepared)>;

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
        let pipeline = Pipeline { nodes, consumers, sinks, busy };
        pipeline.prepare_copies();
        pipeline
    }

    // Each pipeline thread compiles its copies of the programs now, as Vector
    // builds its transforms when it loads a configuration, so that the first
    // events do not wait for the compiles.
    fn prepare_copies(&self) {
        let mut programs: Vec<(Arc<Compiled>, bool)> = vec![];
        for node in self.nodes.values() {
            match &node.rt {
                TransformRt::Remap { program, .. } => programs.push((program.clone(), true)),
                TransformRt::Route { routes } => {
                    programs.extend(routes.iter().filter(|(_, p)| p.field_eq.is_none()).map(|(_, p)| (p.clone(), false)))
                }
            }
        }
        if programs.is_empty() {
            return;
        }
        let programs = Arc::new(programs);
        workers().each(Arc::new(move || {
            for (p, unused_result) in programs.iter() {
                p.prepare_copy(*unused_result);
            }
        }));
    }

    // Blocking: runs the graph from the output `from`. A large push is cut
    // into runs of consecutive events that go through the transforms on the
    // pipeline threads; each sink then takes, in one piece and in the order a
    // single pass would give, what every run left for it by the same path
    // through the graph.
    pub fn push(self: &Arc<Self>, from: &str, events: Vec<Event>) -> Result<Receipt, String> {
        let logged = Arc::new(Mutex::new(HashSet::new()));
        let parts = parts_for(events.len());
        let mut outs = if parts <= 1 {
            let mut outs = vec![];
            self.deliver(from, events, &mut vec![], &mut outs, &logged);
            outs
        } else {
            let size = events.len().div_ceil(parts);
            let mut rest = events;
            let mut chunks = vec![];
            while !rest.is_empty() {
                let tail = rest.split_off(size.min(rest.len()));
                chunks.push(std::mem::replace(&mut rest, tail));
            }
            let (tx, rx) = mpsc::channel();
            let n = chunks.len();
            for (k, c) in chunks.into_iter().enumerate() {
                let (me, from, logged, tx) = (self.clone(), from.to_string(), logged.clone(), tx.clone());
                workers().run(Box::new(move || {
                    let got = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| {
                        let mut outs = vec![];
                        me.deliver(&from, c, &mut vec![], &mut outs, &logged);
                        outs
                    }));
                    let _ = tx.send((k, got.ok()));
                }));
            }
            drop(tx);
            let mut runs: Vec<Option<Outs>> = (0..n).map(|_| None).collect();
            for (k, got) in rx.iter() {
                runs[k] = Some(got.expect("a pipeline thread"));
            }
            runs.into_iter().flat_map(|r| r.expect("a pipeline thread")).collect()
        };
        // Stable: for one path, the runs stay in the order of their events.
        outs.sort_by(|a, b| a.0.cmp(&b.0));
        let mut receipt = Receipt::default();
        let mut it = outs.into_iter().peekable();
        while let Some((path, sink, mut prepared)) = it.next() {
            while it.peek().map_or(false, |n| n.0 == path) {
                let (_, _, more) = it.next().unwrap();
                sink.merge(&mut prepared, more);
            }
            if let Some(w) = sink.take(prepared)? {
                receipt.waits.push(w);
            }
        }
        Ok(receipt)
    }

    // Runs the events from `output` down the graph; what reaches a sink is
    // prepared and left in `outs` under its path (reader and output indexes,
    // whose order is the order of a depth-first pass).
    fn deliver(&self, output: &str, mut events: Vec<Event>, path: &mut Vec<u16>, outs: &mut Outs, logged: &Mutex<HashSet<Vec<u16>>>) {
        if events.is_empty() || path.len() > 128 {
            return;
        }
        let Some(readers) = self.consumers.get(output) else { return };
        for (n, id) in readers.iter().enumerate() {
            let batch = if n + 1 == readers.len() {
                std::mem::take(&mut events)
            } else {
                events.iter().map(Event::clone_event).collect()
            };
            path.push(n as u16);
            if let Some(node) = self.nodes.get(id) {
                for (k, (out, evs)) in self.run(node, id, batch, path, logged).into_iter().enumerate() {
                    path.push(k as u16);
                    self.deliver(&out, evs, path, outs, logged);
                    path.pop();
                }
            } else if let Some(sink) = self.sinks.get(id) {
                outs.push((path.clone(), sink.clone(), sink.prepare(batch)));
            }
            path.pop();
        }
    }

    fn run(&self, node: &Node, id: &str, events: Vec<Event>, path: &[u16], logged: &Mutex<HashSet<Vec<u16>>>) -> Vec<(String, Vec<Event>)> {
        let started = Instant::now();
        node.comp.received(events.len(), None);
        let out = RUNTIME.with(|rt| {
            let mut rt = rt.borrow_mut();
            self.run_with(node, id, events, path, logged, &mut rt)
        });
        node.busy.add(started.elapsed());
        out
    }

    fn run_with(&self, node: &Node, id: &str, events: Vec<Event>, path: &[u16], logged: &Mutex<HashSet<Vec<u16>>>,
                rt: &mut Runtime) -> Vec<(String, Vec<Event>)> {
        let rt = &mut *rt;
        match &node.rt {
            TransformRt::Remap { program, drop_on_error, drop_on_abort } => {
                let mut kept = Vec::with_capacity(events.len());
                let (mut aborted, mut failed) = (0, 0);
                // The original is kept only where a failure or an abort can pass it on.
                let info = program.program.info();
                let keep = (info.fallible && !*drop_on_error) || (info.abortable && !*drop_on_abort);
                program.with_program(true, |prog| for ev in events {
                    let original = if keep { Some(program.keep(&ev)) } else { None };
                    let (ev, outcome) = vrlrt::run_program(prog, rt, ev);
                    match outcome {
                        Outcome::Value(_) => split_into(ev, &mut kept),
                        Outcome::Abort(_) => {
                            if *drop_on_abort {
                                aborted += 1;
                            } else if let Some(o) = original {
                                kept.push(program.restore(o, ev));
                            }
                        }
                        Outcome::Error(e) => {
                            failed += 1;
                            // Once per batch of the transform, as one pass would.
                            if failed == 1 && logged.lock().unwrap().insert(path.to_vec()) {
                                log::log(log::Level::Warn, "vector::transforms::remap", Some(&node.comp.span()),
                                    "Mapping failed with event.", Some(&e));
                            }
                            node.comp.error("conversion_failed", "conversion_failed", "processing");
                            if !*drop_on_error {
                                if let Some(o) = original {
                                    kept.push(program.restore(o, ev));
                                }
                            }
                        }
                    }
                });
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
                // Where every condition compares one field with a text, the
                // field is looked up once per event.
                let field = routes.first().and_then(|(_, p)| p.field_eq.as_ref()).map(|(f, _)| f.as_str());
                let field = field.filter(|f| routes.iter().all(|(_, p)| p.field_eq.as_ref().is_some_and(|(g, _)| g == f)));
                let mut hits = vec![];
                for ev in events {
                    hits.clear();
                    let mut ev = ev;
                    if let Some(field) = field {
                        let text = vrlrt::field_text(&ev.value, field);
                        for (i, (_, p)) in routes.iter().enumerate() {
                            if text.is_some_and(|t| p.field_eq.as_ref().is_some_and(|(_, want)| t == &want[..])) {
                                hits.push(i);
                            }
                        }
                    }
                    for (i, (_, p)) in routes.iter().enumerate().filter(|_| field.is_none()) {
                        // A plain field comparison needs no run of the program.
                        let hit = match p.field_eq_matches(&ev.value) {
                            Some(hit) => hit,
                            None => {
                                let (back, outcome) = p.with_program(false, |prog| vrlrt::run_program(prog, rt, ev));
                                ev = back;
                                matches!(outcome, Outcome::Value(Value::Boolean(true)))
                            }
                        };
                        if hit {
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
        }
    }
}

thread_local! {
    // A runtime per thread, cleared after every event.
    static RUNTIME: RefCell<Runtime> = RefCell::new(vrlrt::new_runtime());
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

type Job = Box<dyn FnOnce() + Send>;

// The pipeline threads: one per core, started once and kept, so that their
// allocator caches and program copies stay warm from push to push. A job
// goes to the thread that went idle last (its caches the warmest), woken on
// its own: a push's runs start together, where one receiver behind a lock
// handed them out one thread's wake-up at a time.
struct Workers {
    state: Mutex<WorkersState>,
}

#[derive(Default)]
struct WorkersState {
    jobs: VecDeque<Job>,
    // Parked threads, the last to go idle at the end.
    idle: Vec<(usize, std::thread::Thread)>,
}

impl Workers {
    fn run(&self, job: Job) {
        let mut g = self.state.lock().unwrap();
        g.jobs.push_back(job);
        let wake = g.idle.pop();
        drop(g);
        if let Some((_, t)) = wake {
            t.unpark();
        }
    }

    // Runs `f` once on every thread, without waiting for it: each thread
    // holds at the barrier after its run, so no thread takes two.
    fn each(&self, f: Arc<dyn Fn() + Send + Sync>) {
        let n = cores();
        let barrier = Arc::new(std::sync::Barrier::new(n));
        for _ in 0..n {
            let (f, barrier) = (f.clone(), barrier.clone());
            self.run(Box::new(move || {
                let _ = std::panic::catch_unwind(std::panic::AssertUnwindSafe(|| f()));
                barrier.wait();
            }));
        }
    }

    fn next(&self, me: usize) -> Job {
        loop {
            {
                let mut g = self.state.lock().unwrap();
                if let Some(job) = g.jobs.pop_front() {
                    return job;
                }
                // A thread woken without a job (park may return early) is
                // still listed; it is listed once.
                if !g.idle.iter().any(|(n, _)| *n == me) {
                    g.idle.push((me, std::thread::current()));
                }
            }
            std::thread::park();
        }
    }
}

fn workers() -> &'static Workers {
    static W: OnceLock<Workers> = OnceLock::new();
    W.get_or_init(|| {
        for n in 0..cores() {
            std::thread::Builder::new()
                .name(format!("pipeline-{n}"))
                .spawn(move || {
                    vrlrt::keep_program_copies();
                    // Waits for the set-up below to finish before the first job.
                    let w = workers();
                    loop {
                        (w.next(n))();
                    }
                })
                .expect("a pipeline thread");
        }
        Workers { state: Mutex::new(WorkersState::default()) }
    })
}

fn cores() -> usize {
    static CORES: OnceLock<usize> = OnceLock::new();
    *CORES.get_or_init(|| std::thread::available_parallelism().map_or(1, |n| n.get()))
}

// Events per run below which a push is not cut.
const MIN_PART: usize = 128;

fn parts_for(events: usize) -> usize {
    (events / MIN_PART).clamp(1, cores())
}
