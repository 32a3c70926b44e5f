// The sink's disk buffer: records appended to segment files and synced
// before a source answers, read back in order by the sink, and dropped only
// once the sink's request succeeded (or was refused as bad data). The read
// position lives in the file "ack" (replaced atomically), so a killed or
// reloaded process sends again what was not yet taken: at least once.
use std::fs::{self, File, OpenOptions};
use std::io::{Read, Seek, SeekFrom, Write};
use std::os::unix::fs::FileExt;
use std::path::{Path, PathBuf};
use std::sync::{Condvar, Mutex};

const SEGMENT_BYTES: u64 = 64 << 20;
const HEADER: usize = 8;
// The sink reads segments in spans of this size rather than record by record.
const READ_SPAN: u64 = 4 << 20;

// Records framed as the segment files hold them (length and checksum before
// each payload), so the caller encodes straight into what is written.
#[derive(Default)]
pub struct Records {
    buf: Vec<u8>,
    n: u64,
    payload: u64,
}

impl Records {
    // Records written into a buffer from `spares`.
    pub fn from_spares(spares: &Spares, bytes: usize) -> Self {
        Records { buf: spares.take(bytes), n: 0, payload: 0 }
    }

    // Hands the bytes back once they are written.
    pub fn give_back(self, spares: &Spares) {
        spares.give(self.buf);
    }

    // Appends one record whose payload `write` puts at the end of the vector.
    pub fn push_with(&mut self, write: impl FnOnce(&mut Vec<u8>)) {
        let start = self.buf.len();
        self.buf.extend_from_slice(&[0u8; HEADER]);
        write(&mut self.buf);
        let len = self.buf.len() - start - HEADER;
        let crc = crc32fast::hash(&self.buf[start + HEADER..]);
        self.buf[start..start + 4].copy_from_slice(&(len as u32).to_le_bytes());
        self.buf[start + 4..start + HEADER].copy_from_slice(&crc.to_le_bytes());
        self.n += 1;
        self.payload += len as u64;
    }

    #[cfg(test)]
    pub fn push(&mut self, payload: &[u8]) {
        self.push_with(|b| b.extend_from_slice(payload));
    }

    // Appends `other`; what is left of it (its bytes, or this one's when
    // this was empty) is given back for another use.
    pub fn extend(&mut self, mut other: Records) -> Vec<u8> {
        if self.buf.is_empty() {
            std::mem::swap(self, &mut other);
            return other.buf;
        }
        self.buf.extend_from_slice(&other.buf);
        self.n += other.n;
        self.payload += other.payload;
        other.buf
    }

    pub fn len(&self) -> usize {
        self.n as usize
    }

    pub fn payload_bytes(&self) -> u64 {
        self.payload
    }
}

// A batch read back for the sink: the payloads one a line.
pub struct Batch {
    pub text: Vec<u8>,
    pub events: u64,
    pub bytes: u64,
    pub pos: Pos,
    pub seq: u64,
}

// Reads up to `want` bytes at `off` (fewer at the end of the file) into
// `buf`, which is kept from read to read; gives the bytes read.
fn read_span<'b>(f: &File, off: u64, want: usize, buf: &'b mut Vec<u8>) -> std::io::Result<&'b [u8]> {
    if buf.len() < want {
        buf.resize(want, 0);
    }
    let mut got = 0;
    while got < want {
        match f.read_at(&mut buf[got..want], off + got as u64) {
            Ok(0) => break,
            Ok(n) => got += n,
            Err(e) if e.kind() == std::io::ErrorKind::Interrupted => {}
            Err(e) => return Err(e),
        }
    }
    Ok(&buf[..got])
}

// Large buffers handed back for the next use, so that a steady stream does
// not ask the allocator for fresh pages at every batch.
#[derive(Default)]
pub struct Spares(Mutex<Vec<Vec<u8>>>);

impl Spares {
    const KEEP: usize = 8;
    const MAX_CAPACITY: usize = 8 << 20;

    pub fn take(&self, capacity: usize) -> Vec<u8> {
        let mut v = self.0.lock().unwrap().pop().unwrap_or_default();
        v.clear();
        v.reserve(capacity);
        v
    }

    pub fn give(&self, v: Vec<u8>) {
        if v.capacity() == 0 || v.capacity() > Self::MAX_CAPACITY {
            return;
        }
        let mut s = self.0.lock().unwrap();
        if s.len() < Self::KEEP {
            s.push(v);
        }
    }
}

#[derive(Clone, Copy, Debug, PartialEq, Eq, PartialOrd, Ord)]
pub struct Pos {
    pub seg: u64,
    pub off: u64,
}

struct Inner {
    file: File,
    write: Pos,
    next_seq: u64,
    synced_seq: u64,
    // Unacknowledged records and their bytes.
    events: u64,
    bytes: u64,
    acked: Pos,
    acked_seq: u64,
    // Where the sink reads next, and the seq of that record.
    read: Pos,
    read_seq: u64,
    discarded: u64,
}

pub struct DiskBuffer {
    dir: PathBuf,
    max_size: u64,
    block: bool,
    inner: Mutex<Inner>,
    space: Condvar,
    sync: Mutex<()>,
    pub notify: tokio::sync::Notify,
    // The sink's read span, kept between reads.
    span: Mutex<Vec<u8>>,
    // Encoded records, and batch texts with their compressed bodies, kept
    // apart for reuse (their sizes differ).
    pub spares: Spares,
    pub batch_spares: Spares,
}

fn seg_path(dir: &Path, seg: u64) -> PathBuf {
    dir.join(format!("{seg:012}.seg"))
}

fn read_ack(dir: &Path) -> Option<Pos> {
    let t = fs::read_to_string(dir.join("ack")).ok()?;
    let (a, b) = t.trim().split_once(' ')?;
    Some(Pos { seg: a.parse().ok()?, off: b.parse().ok()? })
}

fn write_ack(dir: &Path, p: Pos) -> std::io::Result<()> {
    let tmp = dir.join("ack.tmp");
    fs::write(&tmp, format!("{} {}\n", p.seg, p.off))?;
    fs::rename(tmp, dir.join("ack"))
}

// Reads the record at `off` of an open segment: its payload, or None at the
// end or at a torn tail.
fn read_record(f: &mut File, off: u64, limit: u64) -> Option<Vec<u8>> {
    if off + HEADER as u64 > limit {
        return None;
    }
    f.seek(SeekFrom::Start(off)).ok()?;
    let mut h = [0u8; HEADER];
    f.read_exact(&mut h).ok()?;
    let len = u32::from_le_bytes(h[0..4].try_into().unwrap()) as u64;
    let crc = u32::from_le_bytes(h[4..8].try_into().unwrap());
    if off + HEADER as u64 + len > limit {
        return None;
    }
    let mut p = vec![0u8; len as usize];
    f.read_exact(&mut p).ok()?;
    (crc32fast::hash(&p) == crc).then_some(p)
}

fn segments(dir: &Path) -> Vec<u64> {
    let mut s: Vec<u64> = fs::read_dir(dir)
        .into_iter()
        .flatten()
        .flatten()
        .filter_map(|e| e.file_name().to_str()?.strip_suffix(".seg")?.parse().ok())
        .collect();
    s.sort();
    s
}

impl DiskBuffer {
    pub fn open(dir: &Path, max_size: u64, block: bool) -> std::io::Result<DiskBuffer> {
        fs::create_dir_all(dir)?;
        let segs = segments(dir);
        let first = segs.first().copied().unwrap_or(0);
        let mut acked = read_ack(dir).unwrap_or(Pos { seg: first, off: 0 });
        if acked.seg < first {
            acked = Pos { seg: first, off: 0 };
        }
        // Count what is still to send; cut a torn tail.
        let (mut events, mut bytes) = (0u64, 0u64);
        let mut write = acked;
        for &s in segs.iter().filter(|&&s| s >= acked.seg) {
            let path = seg_path(dir, s);
            let mut f = OpenOptions::new().read(true).write(true).open(&path)?;
            let len = f.metadata()?.len();
            let mut off = if s == acked.seg { acked.off } else { 0 };
            while let Some(p) = read_record(&mut f, off, len) {
                off += HEADER as u64 + p.len() as u64;
                events += 1;
                bytes += p.len() as u64;
            }
            if off < len {
                f.set_len(off)?;
            }
            write = Pos { seg: s, off };
        }
        for &s in segs.iter().filter(|&&s| s > write.seg || s < acked.seg) {
            let _ = fs::remove_file(seg_path(dir, s));
        }
        let file = OpenOptions::new().create(true).append(true).open(seg_path(dir, write.seg))?;
        let inner = Inner {
            file,
            write,
            next_seq: events,
            synced_seq: events,
            events,
            bytes,
            acked,
            acked_seq: 0,
            read: acked,
            read_seq: 0,
            discarded: 0,
        };
        Ok(DiskBuffer {
            dir: dir.to_path_buf(),
            max_size: max_size.max(1),
            block,
            inner: Mutex::new(inner),
            space: Condvar::new(),
            sync: Mutex::new(()),
            notify: tokio::sync::Notify::new(),
            span: Mutex::new(Vec::new()),
            spares: Spares::default(),
            batch_spares: Spares::default(),
        })
    }

    // Appends the records and returns once they are on disk; the value is the
    // seq after the last one (what an acknowledgement waits for). Blocks while
    // the buffer is full. Records dropped because it is full (drop_newest)
    // are counted and left out.
    pub fn append(&self, records: &Records) -> std::io::Result<u64> {
        let size = records.payload;
        let mut g = self.inner.lock().unwrap();
        while g.events > 0 && g.bytes + size > self.max_size {
            if !self.block {
                g.discarded += records.len() as u64;
                return Ok(g.next_seq);
            }
            g = self.space.wait(g).unwrap();
        }
        let out = &records.buf;
        if g.write.off > 0 && g.write.off + out.len() as u64 > SEGMENT_BYTES {
            g.file.sync_data()?;
            let next = Pos { seg: g.write.seg + 1, off: 0 };
            g.file = OpenOptions::new().create(true).append(true).open(seg_path(&self.dir, next.seg))?;
            g.write = next;
        }
        g.file.write_all(out)?;
        g.write.off += out.len() as u64;
        g.next_seq += records.len() as u64;
        g.events += records.len() as u64;
        g.bytes += size;
        let my = g.next_seq;
        let file = g.file.try_clone()?;
        drop(g);
        // Group commit: one sync covers every append written before it.
        let _s = self.sync.lock().unwrap();
        let target = {
            let g = self.inner.lock().unwrap();
            if g.synced_seq >= my {
                return Ok(my);
            }
            g.next_seq
        };
        file.sync_data()?;
        let mut g = self.inner.lock().unwrap();
        if g.synced_seq < target {
            g.synced_seq = target;
        }
        drop(g);
        self.notify.notify_one();
        Ok(my)
    }

    // Records the sink has not read yet, up to the limits, each handed to
    // `each`; returns how many and their bytes, with the position after them.
    pub fn read_with(&self, max_events: usize, max_bytes: usize, mut each: impl FnMut(&[u8])) -> (u64, u64, Pos, u64) {
        let (mut pos, synced, start_seq) = {
            let g = self.inner.lock().unwrap();
            (g.read, g.synced_seq, g.read_seq)
        };
        let (mut n, mut total) = (0usize, 0usize);
        let mut seq = start_seq;
        let mut span_buf = self.span.lock().unwrap();
        let more = |n: usize, total: usize, seq: u64| n < max_events && total < max_bytes && seq < synced;
        'segments: while more(n, total, seq) {
            let Ok(f) = File::open(seg_path(&self.dir, pos.seg)) else { break };
            let len = f.metadata().map(|m| m.len()).unwrap_or(0);
            let mut want = READ_SPAN;
            // Whole records from spans of the segment, in order, until its
            // end or a torn record.
            let at_end = loop {
                if !more(n, total, seq) {
                    break 'segments;
                }
                let avail = len.saturating_sub(pos.off);
                if avail < HEADER as u64 {
                    break true;
                }
                let Ok(span) = read_span(&f, pos.off, avail.min(want) as usize, &mut span_buf) else { break 'segments };
                let mut i = 0usize;
                let mut next_need = 0u64;
                let mut torn = false;
                while more(n, total, seq) && i + HEADER <= span.len() {
                    let rl = u32::from_le_bytes(span[i..i + 4].try_into().unwrap()) as usize;
                    let crc = u32::from_le_bytes(span[i + 4..i + HEADER].try_into().unwrap());
                    if i + HEADER + rl > span.len() {
                        next_need = (HEADER + rl) as u64;
                        break;
                    }
                    let p = &span[i + HEADER..i + HEADER + rl];
                    if crc32fast::hash(p) != crc {
                        torn = true;
                        break;
                    }
                    each(p);
                    i += HEADER + rl;
                    n += 1;
                    total += rl;
                    seq += 1;
                }
                pos.off += i as u64;
                if torn {
                    break true;
                }
                if i == 0 {
                    // A record longer than the span is read whole; one
                    // running past the end of the file is a torn tail.
                    if next_need == 0 || next_need > avail || next_need <= want {
                        break true;
                    }
                    want = next_need;
                } else {
                    want = READ_SPAN;
                }
            };
            if at_end {
                if segments(&self.dir).iter().any(|&s| s > pos.seg) {
                    pos = Pos { seg: pos.seg + 1, off: 0 };
                } else {
                    break;
                }
            }
        }
        drop(span_buf);
        let mut g = self.inner.lock().unwrap();
        g.read = pos;
        g.read_seq = seq;
        (n as u64, total as u64, pos, seq)
    }

    // The next batch as the sink sends it: the payloads one a line.
    pub fn read_batch(&self, max_events: usize, max_bytes: usize) -> Batch {
        let mut text = self.batch_spares.take(0);
        let (events, bytes, pos, seq) = self.read_with(max_events, max_bytes, |p| {
            text.extend_from_slice(p);
            text.push(b'\n');
        });
        Batch { text, events, bytes, pos, seq }
    }

    // The records up to `pos` (ending at `seq`) are taken: forget them.
    pub fn ack(&self, pos: Pos, seq: u64, events: u64, bytes: u64) -> std::io::Result<()> {
        let old = {
            let mut g = self.inner.lock().unwrap();
            let old = g.acked;
            g.acked = pos;
            g.acked_seq = seq;
            g.events = g.events.saturating_sub(events);
            g.bytes = g.bytes.saturating_sub(bytes);
            old
        };
        self.space.notify_all();
        write_ack(&self.dir, pos)?;
        for s in old.seg..pos.seg {
            let _ = fs::remove_file(seg_path(&self.dir, s));
        }
        Ok(())
    }

    // Unread records go back to be read again (a failed request).
    pub fn rewind(&self) {
        let mut g = self.inner.lock().unwrap();
        g.read = g.acked;
        g.read_seq = g.acked_seq;
    }

    pub fn acked_seq(&self) -> u64 {
        self.inner.lock().unwrap().acked_seq
    }

    pub fn unread(&self) -> u64 {
        let g = self.inner.lock().unwrap();
        g.synced_seq.saturating_sub(g.read_seq)
    }

    // (events, bytes, discarded) for the buffer gauges.
    pub fn stats(&self) -> (u64, u64, u64) {
        let g = self.inner.lock().unwrap();
        (g.events, g.bytes, g.discarded)
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn recs(payloads: &[&[u8]]) -> Records {
        let mut r = Records::default();
        for p in payloads {
            r.push(p);
        }
        r
    }

    fn read(b: &DiskBuffer, max_events: usize, max_bytes: usize) -> (Vec<Vec<u8>>, Pos, u64) {
        let mut out = vec![];
        let (_, _, pos, seq) = b.read_with(max_events, max_bytes, |p| out.push(p.to_vec()));
        (out, pos, seq)
    }

    fn dir(name: &str) -> PathBuf {
        let d = std::env::temp_dir().join(format!("vector-buffer-{name}-{}", std::process::id()));
        let _ = fs::remove_dir_all(&d);
        d
    }

    #[test]
    fn unacked_records_survive_a_reopen() {
        let d = dir("reopen");
        {
            let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
            b.append(&recs(&[b"a", b"b"])).unwrap();
            b.append(&recs(&[b"c"])).unwrap();
            let (recs, pos, seq) = read(&b, 2, 1 << 20);
            assert_eq!(recs, vec![b"a".to_vec(), b"b".to_vec()]);
            b.ack(pos, seq, 2, 2).unwrap();
            let (recs, _, _) = read(&b, 10, 1 << 20);
            assert_eq!(recs, vec![b"c".to_vec()]); // read, never acked
        }
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        assert_eq!(b.stats().0, 1);
        let (recs, _, _) = read(&b, 10, 1 << 20);
        assert_eq!(recs, vec![b"c".to_vec()]);
        let _ = fs::remove_dir_all(&d);
    }

    #[test]
    fn a_torn_tail_is_cut() {
        let d = dir("torn");
        {
            let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
            b.append(&recs(&[b"whole"])).unwrap();
        }
        let mut f = OpenOptions::new().append(true).open(seg_path(&d, 0)).unwrap();
        f.write_all(&[9, 0, 0, 0, 1, 2]).unwrap();
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        b.append(&recs(&[b"next"])).unwrap();
        let (recs, _, _) = read(&b, 10, 1 << 20);
        assert_eq!(recs, vec![b"whole".to_vec(), b"next".to_vec()]);
        let _ = fs::remove_dir_all(&d);
    }

    #[test]
    fn rewind_reads_again() {
        let d = dir("rewind");
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        b.append(&recs(&[b"x"])).unwrap();
        assert_eq!(read(&b, 10, 100).0.len(), 1);
        assert_eq!(read(&b, 10, 100).0.len(), 0);
        b.rewind();
        assert_eq!(read(&b, 10, 100).0.len(), 1);
        let _ = fs::remove_dir_all(&d);
    }

    #[test]
    fn records_longer_than_a_read_span_and_batches_as_lines() {
        let d = dir("long");
        let b = DiskBuffer::open(&d, 64 << 20, true).unwrap();
        let big = vec![b'x'; (READ_SPAN + 100) as usize];
        b.append(&recs(&[b"a", &big, b"b"])).unwrap();
        let (got, _, _) = read(&b, 10, 64 << 20);
        assert_eq!(got, vec![b"a".to_vec(), big.clone(), b"b".to_vec()]);
        b.rewind();
        let batch = b.read_batch(2, 64 << 20);
        assert_eq!((batch.events, batch.bytes), (2, 1 + big.len() as u64));
        assert_eq!(batch.text.len(), 1 + big.len() + 2);
        assert!(batch.text.starts_with(b"a\nxxx") && batch.text.ends_with(b"x\n"));
        let batch = b.read_batch(10, 64 << 20);
        assert_eq!(batch.text, b"b\n");
        let _ = fs::remove_dir_all(&d);
    }
}
