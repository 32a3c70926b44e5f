// The running service: builds a configuration's components, swaps them in on
// reload (a refused configuration leaves the old one running), and keeps the
// listening sockets of unchanged addresses across reloads.
use std::collections::{HashMap, HashSet};
use std::net::SocketAddr;
use std::path::PathBuf;
use std::sync::atomic::{AtomicBool, Ordering};
use std::sync::{Arc, OnceLock, RwLock};
use std::time::Duration;

use hyper::service::service_fn;
use hyper_util::rt::TokioIo;
use tokio::sync::Semaphore;
use tokio::task::JoinHandle;

use crate::buffer::DiskBuffer;
use crate::config::{self, Config, SinkKind, SourceKind, Tls};
use crate::log;
use crate::metrics::{self, Comp};
use crate::pipeline::Pipeline;
use crate::sinks::{self, SinkKindRt, SinkRt};
use crate::sources::{self, AckState};

pub enum Serve {
    Hec,
    Http,
    Socket,
    Udp,
    Metrics,
    Api,
}

// What one listener serves now; replaced in place on reload.
pub struct ListenerRt {
    pub comp: Comp,
    pub serve: Serve,
    pub source: Option<SourceKind>,
    pub tls: Option<tokio_rustls::TlsAcceptor>,
    pub handshake: Duration,
    pub permit: Option<Vec<cidr::IpCidr>>,
    pub limit: Option<Arc<Semaphore>>,
    pub acks: Option<Arc<AckState>>,
    pub acks_enabled: bool,
}

type Slot = Arc<RwLock<Arc<ListenerRt>>>;

struct Listener {
    slot: Slot,
    task: JoinHandle<()>,
    serve_kind: &'static str,
    tcp: Option<std::net::TcpListener>,
    udp: Option<std::net::UdpSocket>,
}

struct Worker {
    kind: SourceKind,
    stop: Arc<AtomicBool>,
}

struct SinkTask {
    kind: SinkKind,
    task: Option<JoinHandle<()>>,
    rt: Arc<SinkRt>,
}

struct State {
    listeners: HashMap<(String, String), Listener>,
    workers: HashMap<String, Worker>,
    sinks: HashMap<String, SinkTask>,
    buffers: HashMap<String, Arc<DiskBuffer>>,
    acks: HashMap<String, Arc<AckState>>,
    data_dir: PathBuf,
}

fn current() -> &'static RwLock<Arc<Pipeline>> {
    static P: OnceLock<RwLock<Arc<Pipeline>>> = OnceLock::new();
    P.get_or_init(|| RwLock::new(Arc::new(Pipeline::build(&empty_config(), HashMap::new()))))
}

fn empty_config() -> Config {
    Config { data_dir: PathBuf::from("/"), api: None, sources: vec![], transforms: vec![], sinks: vec![] }
}

pub fn pipeline() -> Arc<Pipeline> {
    current().read().unwrap().clone()
}

#[allow(deprecated)]
fn tls_acceptor(t: &Option<Tls>) -> Result<Option<tokio_rustls::TlsAcceptor>, String> {
    use rustls_pki_types::pem::PemObject;
    let Some(t) = t else { return Ok(None) };
    let certs: Vec<_> = rustls_pki_types::CertificateDer::pem_file_iter(&t.crt_file)
        .map_err(|e| format!("crt_file {}: {e}", t.crt_file))?
        .collect::<Result<_, _>>()
        .map_err(|e| format!("crt_file {}: {e}", t.crt_file))?;
    let key = rustls_pki_types::PrivateKeyDer::from_pem_file(&t.key_file).map_err(|e| format!("key_file {}: {e}", t.key_file))?;
    let cfg = rustls::ServerConfig::builder_with_provider(Arc::new(rustls::crypto::ring::default_provider()))
        .with_safe_default_protocol_versions()
        .map_err(|e| e.to_string())?
        .with_no_client_auth()
        .with_single_cert(certs, key)
        .map_err(|e| format!("the certificate and key: {e}"))?;
    Ok(Some(tokio_rustls::TlsAcceptor::from(Arc::new(cfg))))
}

struct Want {
    key: (String, String),
    kind: &'static str,
    rt: ListenerRt,
}

fn wanted(cfg: &Config, st: &mut State) -> Result<Vec<Want>, String> {
    let mut out = vec![];
    let any_acks = cfg.sinks.iter().any(|(_, s)| matches!(&s.kind, SinkKind::ClickHouse(c) if c.acks));
    for (id, s) in &cfg.sources {
        let comp = Comp::new(id, "source", s.type_name());
        let base = |serve, tls, permit, limit, acks: Option<Arc<AckState>>, acks_enabled, hs| ListenerRt {
            comp: comp.clone(),
            serve,
            source: Some(s.clone()),
            tls,
            handshake: Duration::from_secs(hs),
            permit,
            limit,
            acks,
            acks_enabled,
        };
        match s {
            SourceKind::Hec { address, acks, tls, .. } => {
                let a = st.acks.entry(id.clone()).or_insert_with(|| Arc::new(AckState::new())).clone();
                let enabled = acks.unwrap_or(any_acks);
                let t = tls_acceptor(tls).map_err(|e| format!("Source \"{id}\": key \"tls\": {e}"))?;
                out.push(Want { key: ("tcp".into(), address.clone()), kind: "http", rt: base(Serve::Hec, t, None, None, Some(a), enabled, 10) });
            }
            SourceKind::Http { address, tls, .. } => {
                let t = tls_acceptor(tls).map_err(|e| format!("Source \"{id}\": key \"tls\": {e}"))?;
                out.push(Want { key: ("tcp".into(), address.clone()), kind: "http", rt: base(Serve::Http, t, None, None, None, false, 10) });
            }
            SourceKind::Socket { mode, address, permit_origin, connection_limit, tls, tls_handshake_timeout_secs, .. } => {
                if mode == "udp" {
                    out.push(Want { key: ("udp".into(), address.clone()), kind: "udp", rt: base(Serve::Udp, None, None, None, None, false, 0) });
                } else {
                    let t = tls_acceptor(tls).map_err(|e| format!("Source \"{id}\": key \"tls\": {e}"))?;
                    let limit = connection_limit.filter(|n| *n > 0).map(|n| Arc::new(Semaphore::new(n as usize)));
                    out.push(Want {
                        key: ("tcp".into(), address.clone()),
                        kind: "lines",
                        rt: base(Serve::Socket, t, permit_origin.clone(), limit, None, false, *tls_handshake_timeout_secs),
                    });
                }
            }
            _ => {}
        }
    }
    for (id, s) in &cfg.sinks {
        if let SinkKind::Prometheus { address } = &s.kind {
            let comp = Comp::new(id, "sink", "prometheus_exporter");
            out.push(Want {
                key: ("tcp".into(), address.clone()),
                kind: "http",
                rt: ListenerRt { comp, serve: Serve::Metrics, source: None, tls: None, handshake: Duration::ZERO, permit: None, limit: None, acks: None, acks_enabled: false },
            });
        }
    }
    if let Some(a) = &cfg.api {
        out.push(Want {
            key: ("tcp".into(), a.clone()),
            kind: "http",
            rt: ListenerRt { comp: Comp::new("api", "api", "api"), serve: Serve::Api, source: None, tls: None, handshake: Duration::ZERO, permit: None, limit: None, acks: None, acks_enabled: false },
        });
    }
    Ok(out)
}

fn state() -> &'static std::sync::Mutex<Option<State>> {
    static S: OnceLock<std::sync::Mutex<Option<State>>> = OnceLock::new();
    S.get_or_init(|| std::sync::Mutex::new(None))
}

// Builds and swaps in a configuration; on error nothing changed.
pub fn apply(cfg: Config) -> Result<(), String> {
    let mut guard = state().lock().unwrap();
    let st = guard.get_or_insert_with(|| State {
        listeners: HashMap::new(),
        workers: HashMap::new(),
        sinks: HashMap::new(),
        buffers: HashMap::new(),
        acks: HashMap::new(),
        data_dir: cfg.data_dir.clone(),
    });
    st.data_dir = cfg.data_dir.clone();
    // Sinks' buffers first: a buffer that cannot open refuses the configuration.
    let mut sink_rts: HashMap<String, Arc<SinkRt>> = HashMap::new();
    for (id, s) in &cfg.sinks {
        let comp = Comp::new(id, "sink", s.kind.type_name());
        let kind = match &s.kind {
            SinkKind::ClickHouse(c) => {
                let buffer = match st.buffers.get(id) {
                    Some(b) => b.clone(),
                    None => {
                        let dir = cfg.data_dir.join("buffer").join(id);
                        let size = if c.disk_buffer { c.buffer_max_size } else { 256 << 20 };
                        let b = Arc::new(DiskBuffer::open(&dir, size, c.when_full_block).map_err(|e| {
                            format!("Sink \"{id}\": key \"buffer\": the disk buffer in {} cannot be opened: {e}", dir.display())
                        })?);
                        st.buffers.insert(id.clone(), b.clone());
                        b
                    }
                };
                SinkKindRt::ClickHouse { buffer, except: c.except_fields.clone(), only: c.only_fields.clone() }
            }
            SinkKind::Blackhole { print_interval_secs } => SinkKindRt::Blackhole {
                print_interval: *print_interval_secs,
                last: std::sync::Mutex::new(std::time::Instant::now()),
                seen: std::sync::atomic::AtomicU64::new(0),
            },
            SinkKind::Prometheus { .. } => continue,
        };
        // An unchanged sink keeps its runtime (and its running task).
        let rt = match st.sinks.get(id) {
            Some(old) if old.kind == s.kind => old.rt.clone(),
            _ => Arc::new(SinkRt { comp, kind }),
        };
        sink_rts.insert(id.clone(), rt);
    }
    let wants = wanted(&cfg, st)?;
    // Bind what is not held yet; a failure releases what this attempt bound.
    let mut fresh: HashMap<(String, String), (Option<std::net::TcpListener>, Option<std::net::UdpSocket>)> = HashMap::new();
    for w in &wants {
        if st.listeners.contains_key(&w.key) || fresh.contains_key(&w.key) {
            continue;
        }
        let addr: SocketAddr = w.key.1.parse().map_err(|e| format!("{}: {e}", w.key.1))?;
        let bound = if w.key.0 == "udp" {
            std::net::UdpSocket::bind(addr).map(|s| (None, Some(s)))
        } else {
            bind_tcp(addr).map(|s| (Some(s), None))
        };
        match bound {
            Ok(b) => {
                fresh.insert(w.key.clone(), b);
            }
            Err(e) => {
                return Err(format!("Component \"{}\": key \"address\": cannot listen on {}: {e}", w.rt.comp.id, w.key.1));
            }
        }
    }
    // Commit.
    let new_pipeline = Arc::new(Pipeline::build(&cfg, sink_rts.clone()));
    *current().write().unwrap() = new_pipeline;
    let mut live_keys = HashSet::new();
    for w in wants {
        live_keys.insert(w.key.clone());
        let rt = Arc::new(w.rt);
        match st.listeners.get_mut(&w.key) {
            Some(l) if l.serve_kind == w.kind => {
                *l.slot.write().unwrap() = rt;
            }
            Some(l) => {
                l.task.abort();
                let slot: Slot = Arc::new(RwLock::new(rt));
                l.slot = slot.clone();
                l.serve_kind = w.kind;
                l.task = spawn_listener(w.kind, slot, l.tcp.as_ref(), l.udp.as_ref());
            }
            None => {
                let (tcp, udp) = fresh.remove(&w.key).unwrap();
                let slot: Slot = Arc::new(RwLock::new(rt));
                let task = spawn_listener(w.kind, slot.clone(), tcp.as_ref(), udp.as_ref());
                st.listeners.insert(w.key.clone(), Listener { slot, task, serve_kind: w.kind, tcp, udp });
            }
        }
    }
    let gone: Vec<_> = st.listeners.keys().filter(|k| !live_keys.contains(*k)).cloned().collect();
    for k in gone {
        if let Some(l) = st.listeners.remove(&k) {
            l.task.abort();
        }
    }
    // File and journal readers: unchanged ones keep running.
    let mut live_workers = HashSet::new();
    for (id, s) in &cfg.sources {
        if !matches!(s, SourceKind::File { .. } | SourceKind::Journald { .. }) {
            continue;
        }
        live_workers.insert(id.clone());
        if st.workers.get(id).map_or(false, |w| w.kind == *s) {
            continue;
        }
        if let Some(w) = st.workers.remove(id) {
            w.stop.store(true, Ordering::Relaxed);
        }
        let stop = Arc::new(AtomicBool::new(false));
        let comp = Comp::new(id, "source", s.type_name());
        let (kind, dir, stop2) = (s.clone(), cfg.data_dir.clone(), stop.clone());
        let is_file = matches!(s, SourceKind::File { .. });
        std::thread::spawn(move || {
            if is_file {
                sources::run_file(comp, kind, dir, stop2)
            } else {
                sources::run_journald(comp, kind, dir, stop2)
            }
        });
        st.workers.insert(id.clone(), Worker { kind: s.clone(), stop });
    }
    let gone: Vec<_> = st.workers.keys().filter(|k| !live_workers.contains(*k)).cloned().collect();
    for k in gone {
        if let Some(w) = st.workers.remove(&k) {
            w.stop.store(true, Ordering::Relaxed);
        }
    }
    // Sink tasks.
    let mut new_sinks = HashMap::new();
    for (id, s) in &cfg.sinks {
        let Some(rt) = sink_rts.get(id) else { continue };
        let old = st.sinks.remove(id);
        let task = match old {
            Some(o) if Arc::ptr_eq(&o.rt, rt) => o.task,
            other => {
                if let Some(o) = other {
                    if let Some(t) = o.task {
                        t.abort();
                    }
                }
                match (&s.kind, &rt.kind) {
                    (SinkKind::ClickHouse(c), SinkKindRt::ClickHouse { buffer, .. }) => {
                        Some(tokio::spawn(sinks::run_clickhouse(rt.comp.clone(), c.clone(), buffer.clone())))
                    }
                    _ => None,
                }
            }
        };
        new_sinks.insert(id.clone(), SinkTask { kind: s.kind.clone(), task, rt: rt.clone() });
    }
    for (_, o) in st.sinks.drain() {
        if let Some(t) = o.task {
            t.abort();
        }
    }
    st.sinks = new_sinks;
    // Every running component shows in the metrics from the start, at zero.
    for (id, src) in &cfg.sources {
        let c = Comp::new(id, "source", src.type_name());
        c.add("component_received_events_total", &[], 0.0);
        c.add("component_sent_events_total", &[], 0.0);
    }
    for (id, t) in &cfg.transforms {
        let c = Comp::new(id, "transform", t.kind.type_name());
        c.add("component_received_events_total", &[], 0.0);
        match &t.kind {
            config::TransformKind::Route { routes } => {
                for (name, _, _) in routes {
                    c.add("component_sent_events_total", &[("output", name)], 0.0);
                }
                c.add("component_sent_events_total", &[("output", "_unmatched")], 0.0);
            }
            _ => c.add("component_sent_events_total", &[], 0.0),
        }
    }
    for (id, s) in &cfg.sinks {
        let c = Comp::new(id, "sink", s.kind.type_name());
        c.add("component_received_events_total", &[], 0.0);
        c.add("component_sent_events_total", &[], 0.0);
    }
    let mut ids: HashSet<String> = cfg.sources.iter().map(|(i, _)| i.clone()).collect();
    ids.extend(cfg.transforms.iter().map(|(i, _)| i.clone()));
    ids.extend(cfg.sinks.iter().map(|(i, _)| i.clone()));
    metrics::retain_components(&ids);
    Ok(())
}

fn bind_tcp(addr: SocketAddr) -> std::io::Result<std::net::TcpListener> {
    let s = tokio::net::TcpSocket::new_v4().and_then(|s| if addr.is_ipv6() { tokio::net::TcpSocket::new_v6() } else { Ok(s) })?;
    s.set_reuseaddr(true)?;
    s.bind(addr)?;
    let l = s.listen(1024)?;
    l.into_std()
}

fn spawn_listener(kind: &'static str, slot: Slot, tcp: Option<&std::net::TcpListener>, udp: Option<&std::net::UdpSocket>) -> JoinHandle<()> {
    if kind == "udp" {
        let s = udp.unwrap().try_clone().expect("a socket clone");
        s.set_nonblocking(true).ok();
        let sock = tokio::net::UdpSocket::from_std(s).expect("a tokio socket");
        return tokio::spawn(udp_loop(slot, sock));
    }
    let l = tcp.unwrap().try_clone().expect("a listener clone");
    l.set_nonblocking(true).ok();
    let listener = tokio::net::TcpListener::from_std(l).expect("a tokio listener");
    tokio::spawn(accept_loop(kind, slot, listener))
}

async fn udp_loop(slot: Slot, sock: tokio::net::UdpSocket) {
    let mut buf = vec![0u8; 65536];
    loop {
        let Ok((n, peer)) = sock.recv_from(&mut buf).await else { continue };
        let rt = slot.read().unwrap().clone();
        let frames = sources::datagram_frames(&rt, &buf[..n]);
        let evs = sources::socket_events(&rt, peer, frames);
        if !evs.is_empty() {
            let comp = rt.comp.clone();
            tokio::spawn(async move {
                if let Err(e) = sources::push(&comp, evs, n).await {
                    log::error("vector::sources::socket", Some(&comp.span()), "Events could not be delivered.", &e);
                }
            });
        }
    }
}

trait Io: tokio::io::AsyncRead + tokio::io::AsyncWrite + Unpin + Send {}
impl<T: tokio::io::AsyncRead + tokio::io::AsyncWrite + Unpin + Send> Io for T {}

async fn accept_loop(kind: &'static str, slot: Slot, listener: tokio::net::TcpListener) {
    loop {
        let limit = slot.read().unwrap().limit.clone();
        let permit = match limit {
            Some(s) => s.acquire_owned().await.ok(),
            None => None,
        };
        let Ok((stream, peer)) = listener.accept().await else {
            tokio::time::sleep(Duration::from_millis(50)).await;
            continue;
        };
        let rt = slot.read().unwrap().clone();
        if let Some(nets) = &rt.permit {
            let ip = match peer.ip() {
                std::net::IpAddr::V6(v6) => v6.to_ipv4_mapped().map(std::net::IpAddr::V4).filter(|_| !nets.iter().any(|n| n.contains(&peer.ip()))).unwrap_or(peer.ip()),
                ip => ip,
            };
            if !nets.iter().any(|n| n.contains(&ip) || n.contains(&peer.ip())) {
                rt.comp.error("socket_receive", "connection_failed", "receiving");
                log::log(log::Level::Warn, "vector::sources::socket", Some(&rt.comp.span()),
                    "A connection from an origin that is not permitted was closed.", Some(&peer.ip().to_string()));
                drop(stream);
                continue;
            }
        }
        let slot = slot.clone();
        tokio::spawn(async move {
            let _permit = permit;
            let io: Box<dyn Io> = match &rt.tls {
                Some(acc) => {
                    let hs = if rt.handshake.is_zero() { Duration::from_secs(60) } else { rt.handshake };
                    match tokio::time::timeout(hs, acc.accept(stream)).await {
                        Ok(Ok(s)) => Box::new(s),
                        _ => {
                            rt.comp.error("tls_handshake_failed", "connection_failed", "receiving");
                            return;
                        }
                    }
                }
                None => Box::new(stream),
            };
            if kind == "lines" {
                sources::tcp_lines(slot, io, peer).await;
                return;
            }
            let svc = service_fn(move |req| {
                let rt = slot.read().unwrap().clone();
                async move {
                    let resp = match rt.serve {
                        Serve::Hec => sources::hec_request(rt, req).await,
                        Serve::Http => sources::http_request(rt, peer, req).await,
                        Serve::Metrics => sources::reply(200, metrics::render(), false),
                        Serve::Api => {
                            if req.uri().path() == "/health" {
                                sources::reply(200, "{\"ok\":true}".into(), true)
                            } else {
                                sources::reply(404, "Not found".into(), false)
                            }
                        }
                        _ => sources::reply(404, String::new(), false),
                    };
                    Ok::<_, std::convert::Infallible>(resp)
                }
            });
            let _ = hyper::server::conn::http1::Builder::new()
                .timer(hyper_util::rt::TokioTimer::new())
                .header_read_timeout(Duration::from_secs(30))
                .serve_connection(TokioIo::new(io), svc)
                .await;
        });
    }
}

fn content_digest(paths: &[String]) -> Option<String> {
    let mut all = String::new();
    for p in paths {
        all.push_str(&std::fs::read_to_string(p).ok()?);
        all.push('\0');
    }
    Some(all)
}

pub fn run(paths: Vec<String>, watch: bool) -> std::process::ExitCode {
    let rt = tokio::runtime::Builder::new_multi_thread().enable_all().build().expect("a runtime");
    rt.block_on(async move {
        metrics::started_at();
        let path = PathBuf::from(&paths[0]);
        // What the first load read, taken before it: an edit made while the
        // listeners bind is then a change the watcher still sees.
        let mut seen = content_digest(&paths);
        let cfg = match config::load(&path) {
            Ok(c) => c,
            Err(errs) => {
                log::error("vector::topology", None, "Configuration error.", &errs.join("; "));
                return std::process::ExitCode::from(78);
            }
        };
        if let Err(e) = apply(cfg) {
            log::error("vector::topology", None, "Configuration error.", &e);
            return std::process::ExitCode::from(78);
        }
        metrics::add("started_total", &[], 1.0);
        metrics::add("reloaded_total", &[], 0.0);
        metrics::add("reload_errors_total", &[], 0.0);
        log::info("vector::app", None, &format!("Vector has started. version=\"0.61.0\" config=\"{}\"", paths[0]));
        tokio::spawn(publish_gauges());
        let mut hup = tokio::signal::unix::signal(tokio::signal::unix::SignalKind::hangup()).expect("SIGHUP");
        let mut term = tokio::signal::unix::signal(tokio::signal::unix::SignalKind::terminate()).expect("SIGTERM");
        let mut tick = tokio::time::interval(Duration::from_millis(250));
        loop {
            let forced = tokio::select! {
                _ = tick.tick() => false,
                _ = hup.recv() => true,
                _ = term.recv() => break,
                _ = tokio::signal::ctrl_c() => break,
            };
            if !watch && !forced {
                continue;
            }
            let now = content_digest(&paths);
            if !forced && (now == seen || now.is_none()) {
                continue;
            }
            seen = now;
            reload(&path);
        }
        log::info("vector::app", None, "Vector has stopped.");
        std::process::ExitCode::SUCCESS
    })
}

fn reload(path: &std::path::Path) {
    log::info("vector::topology::running", None, "Reloading running topology with new configuration.");
    let result = config::load(path).map_err(|e| e.join("; ")).and_then(apply);
    match result {
        Ok(()) => {
            metrics::add("reloaded_total", &[], 1.0);
            log::info("vector::topology::running", None, "Vector has reloaded.");
        }
        Err(e) => {
            metrics::add("reload_errors_total", &[], 1.0);
            log::error("vector::topology::running", None, "Failed to reload the configuration; the old one keeps running.", &e);
        }
    }
}

async fn publish_gauges() {
    let window = Duration::from_secs(2);
    loop {
        tokio::time::sleep(window).await;
        let p = pipeline();
        for b in &p.busy {
            b.publish(window);
        }
        for s in p.sinks.values() {
            if let SinkKindRt::ClickHouse { buffer, .. } = &s.kind {
                let (ev, bytes, disc) = buffer.stats();
                let l = [("buffer_type", "disk"), ("stage", "0")];
                s.comp.set("buffer_events", &l, ev as f64);
                s.comp.set("buffer_byte_size", &l, bytes as f64);
                s.comp.set("buffer_discarded_events_total", &l, disc as f64);
            }
        }
    }
}
