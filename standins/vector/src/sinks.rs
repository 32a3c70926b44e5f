// Sinks: ClickHouse (JSONEachRow over HTTP from the disk buffer, in batches,
// retried until taken; a batch refused as bad data is dropped), blackhole.
use std::io::Write;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use base64::Engine;
use bytes::Bytes;
use http_body_util::{BodyExt, Full};
use hyper_util::client::legacy::Client;
use hyper_util::rt::TokioExecutor;

use crate::buffer::{Batch, DiskBuffer, Records};
use crate::config::ClickHouse;
use crate::log;
use crate::metrics::Comp;
use crate::vrlrt::{self, Event};

pub enum SinkKindRt {
    // except: the encoding's except_fields, left out of each row; only: its
    // only_fields, sorted, the fields a row keeps where set.
    ClickHouse { buffer: Arc<DiskBuffer>, except: Vec<String>, only: Option<Vec<String>> },
    Blackhole { print_interval: u64, last: Mutex<Instant>, seen: AtomicU64 },
}

pub struct SinkRt {
    pub comp: Comp,
    pub kind: SinkKindRt,
}

// Events made ready for a sink: for ClickHouse, its rows already encoded as
// the buffer stores them. Done apart from taking them, so that it can run on
// several threads while the sink still takes them in order.
pub enum Prepared {
    Rows(Records),
    Count(usize),
}

impl SinkRt {
    pub fn prepare(&self, events: Vec<Event>) -> Prepared {
        match &self.kind {
            SinkKindRt::ClickHouse { except, only, buffer } => {
                let mut rows = Records::from_spares(&buffer.spares, events.len() * 320);
                // The two lists share no field, so only_fields alone decides.
                match only {
                    Some(only) => for e in &events {
                        rows.push_with(|b| vrlrt::write_json_only(&e.value, only, b));
                    },
                    None => for e in &events {
                        rows.push_with(|b| vrlrt::write_json_except(&e.value, except, b));
                    },
                }
                Prepared::Rows(rows)
            }
            SinkKindRt::Blackhole { .. } => Prepared::Count(events.len()),
        }
    }

    // Joins what two runs prepared for this sink.
    pub fn merge(&self, into: &mut Prepared, more: Prepared) {
        match (into, more) {
            (Prepared::Rows(a), Prepared::Rows(b)) => {
                let left = a.extend(b);
                if let SinkKindRt::ClickHouse { buffer, .. } = &self.kind {
                    buffer.spares.give(left);
                }
            }
            (Prepared::Count(a), Prepared::Count(b)) => *a += b,
            _ => {}
        }
    }

    // Takes prepared events; for a buffered sink, returns the buffer and the
    // seq an acknowledgement waits for.
    pub fn take(&self, p: Prepared) -> Result<Option<(Arc<DiskBuffer>, u64)>, String> {
        match (&self.kind, p) {
            (SinkKindRt::ClickHouse { buffer, .. }, Prepared::Rows(rows)) => {
                self.comp.received(rows.len(), Some(rows.payload_bytes() as usize));
                let seq = buffer.append(&rows).map_err(|e| format!("the disk buffer cannot be written: {e}"));
                rows.give_back(&buffer.spares);
                Ok(Some((buffer.clone(), seq?)))
            }
            (SinkKindRt::Blackhole { print_interval, last, seen }, Prepared::Count(n)) => {
                self.comp.received(n, None);
                let total = seen.fetch_add(n as u64, Ordering::Relaxed) + n as u64;
                if *print_interval > 0 {
                    let mut l = last.lock().unwrap();
                    if l.elapsed() >= Duration::from_secs(*print_interval) {
                        *l = Instant::now();
                        log::info("vector::sinks::blackhole", Some(&self.comp.span()), &format!("Collected events. events={total}"));
                    }
                }
                Ok(None)
            }
            _ => Err("events prepared for another kind of sink".into()),
        }
    }
}

fn insert_url(c: &ClickHouse) -> String {
    let q = format!("INSERT INTO `{}`.`{}` FORMAT JSONEachRow", c.database.replace('`', "\\`"), c.table.replace('`', "\\`"));
    let mut url = format!("{}/?query={}", c.endpoint.trim_end_matches('/'), escape(&q));
    if c.skip_unknown_fields {
        url.push_str("&input_format_skip_unknown_fields=1");
    }
    if c.date_time_best_effort {
        url.push_str("&date_time_input_format=best_effort");
    }
    if let Some(a) = c.async_insert {
        url.push_str(if a { "&async_insert=1" } else { "&async_insert=0" });
    }
    url
}

fn escape(s: &str) -> String {
    let mut o = String::new();
    for b in s.bytes() {
        if b.is_ascii_alphanumeric() || b"-_.~".contains(&b) {
            o.push(b as char);
        } else {
            o.push_str(&format!("%{b:02X}"));
        }
    }
    o
}

enum Sent {
    Taken,
    BadData(String),
    Failed(String),
}

async fn send(client: &Client<hyper_util::client::legacy::connect::HttpConnector, Full<Bytes>>, c: &ClickHouse, url: &str, body: Bytes) -> Sent {
    let mut req = hyper::Request::post(url).header("Content-Type", "application/x-ndjson");
    if c.gzip {
        req = req.header("Content-Encoding", "gzip");
    }
    if let Some(u) = &c.user {
        let cred = base64::engine::general_purpose::STANDARD.encode(format!("{}:{}", u, c.password.clone().unwrap_or_default()));
        req = req.header("Authorization", format!("Basic {cred}"));
    }
    let req = match req.body(Full::new(body)) {
        Ok(r) => r,
        Err(e) => return Sent::Failed(format!("the request cannot be built: {e}")),
    };
    let fut = async {
        let resp = client.request(req).await.map_err(|e| format!("{e}"))?;
        let status = resp.status().as_u16();
        let body = resp.into_body().collect().await.map(|b| b.to_bytes()).unwrap_or_default();
        Ok::<_, String>((status, String::from_utf8_lossy(&body[..body.len().min(4096)]).trim().to_string()))
    };
    match tokio::time::timeout(Duration::from_secs(c.request_timeout_secs.max(1)), fut).await {
        Err(_) => Sent::Failed("the request timed out".into()),
        Ok(Err(e)) => Sent::Failed(e),
        Ok(Ok((200, _))) => Sent::Taken,
        Ok(Ok((400, text))) => Sent::BadData(format!("HTTP 400: {text}")),
        Ok(Ok((s, text))) => Sent::Failed(format!("HTTP {s}: {text}")),
    }
}

// Aborts its task when dropped, so a stopped sink leaves no request behind.
struct Owned<T>(tokio::task::JoinHandle<T>);
impl<T> Drop for Owned<T> {
    fn drop(&mut self) {
        self.0.abort();
    }
}

const IN_FLIGHT: usize = 4;

// One batch to ClickHouse, retried with back-off until it is taken or refused
// as bad data.
async fn deliver(comp: Comp, c: Arc<ClickHouse>, url: Arc<String>, client: Client<hyper_util::client::legacy::connect::HttpConnector, Full<Bytes>>, batch: Batch,
                 buffer: Arc<DiskBuffer>) {
    let span = comp.span();
    let events = batch.events as usize;
    let text = batch.text;
    let raw = text.len();
    let body = if c.gzip {
        let mut enc = flate2::write::GzEncoder::new(buffer.batch_spares.take(raw / 4), flate2::Compression::fast());
        let _ = enc.write_all(&text);
        buffer.batch_spares.give(text);
        Bytes::from(enc.finish().unwrap_or_default())
    } else {
        Bytes::from(text)
    };
    // The body's bytes go back for reuse once no request holds them.
    let recycle = |body: Bytes| {
        if let Ok(b) = body.try_into_mut() {
            buffer.batch_spares.give(b.into());
        }
    };
    let mut backoff = Duration::from_millis(500);
    loop {
        match send(&client, &c, &url, body.clone()).await {
            Sent::Taken => {
                comp.sent(None, events, Some(raw));
                comp.add("component_sent_bytes_total", &[], body.len() as f64);
                recycle(body);
                return;
            }
            Sent::BadData(e) => {
                log::error("vector::sinks::clickhouse", Some(&span),
                    &format!("ClickHouse refused a batch of {events} events as bad data; the batch is dropped."), &e);
                comp.error("http_response_400", "request_failed", "sending");
                comp.discarded(events, false);
                recycle(body);
                return;
            }
            Sent::Failed(e) => {
                log::warn("vector::sinks::util::retries", Some(&span), "Retrying after error.", &e);
                comp.error("request_failed", "request_failed", "sending");
                tokio::time::sleep(backoff).await;
                backoff = (backoff * 2).min(Duration::from_secs(5));
            }
        }
    }
}

// The sink's loop: batches from the buffer to ClickHouse, a few requests in
// flight, each retried until ClickHouse takes it; the buffer forgets a batch
// only once it and every batch before it are done.
pub async fn run_clickhouse(comp: Comp, c: ClickHouse, buffer: Arc<DiskBuffer>) {
    buffer.rewind();
    let client: Client<_, Full<Bytes>> = Client::builder(TokioExecutor::new()).build_http();
    let url = Arc::new(insert_url(&c));
    let timeout = Duration::from_secs_f64(c.batch_timeout_secs.max(0.01));
    let c = Arc::new(c);
    let span = comp.span();
    let mut first: Option<Instant> = None;
    let mut flight: std::collections::VecDeque<(Owned<()>, crate::buffer::Pos, u64, u64, u64)> = Default::default();
    loop {
        // Forget what is done, in order.
        while flight.front().map_or(false, |f| f.0 .0.is_finished()) {
            let (_, pos, seq, n, bytes) = flight.pop_front().unwrap();
            if let Err(e) = buffer.ack(pos, seq, n, bytes) {
                log::error("vector::buffers", Some(&span), "The disk buffer's read position cannot be written.", &e.to_string());
            }
        }
        if flight.len() >= IN_FLIGHT {
            // The oldest frees the next place: woken when it ends rather
            // than polled, so the next batch leaves at once.
            if let Some(f) = flight.front_mut() {
                let _ = tokio::time::timeout(Duration::from_millis(200), &mut f.0 .0).await;
            }
            continue;
        }
        let unread = buffer.unread();
        if unread == 0 {
            first = None;
            let wait = if flight.is_empty() { 200 } else { 5 };
            let _ = tokio::time::timeout(Duration::from_millis(wait), buffer.notify.notified()).await;
            continue;
        }
        let since = *first.get_or_insert_with(Instant::now);
        if (unread as usize) < c.batch_max_events && since.elapsed() < timeout {
            let left = timeout.saturating_sub(since.elapsed()).min(Duration::from_millis(20));
            let _ = tokio::time::timeout(left, buffer.notify.notified()).await;
            continue;
        }
        let batch = buffer.read_batch(c.batch_max_events, c.batch_max_bytes);
        first = None;
        if batch.events == 0 {
            continue;
        }
        let (pos, seq, n, bytes) = (batch.pos, batch.seq, batch.events, batch.bytes);
        let task = tokio::spawn(deliver(comp.clone(), c.clone(), url.clone(), client.clone(), batch, buffer.clone()));
        flight.push_back((Owned(task), pos, seq, n, bytes));
    }
}
