// The sink's disk buffer: records appended to segment files and synced
// before a source answers, read back in order by the sink, and dropped only
// once the sink's request succeeded (or was refused as bad data). The read
// position lives in the file "ack" (replaced atomically), so a killed or
// reloaded process sends again what was not yet taken: at least once.
use std::fs::{self, File, OpenOptions};
use std::io::{Read, Seek, SeekFrom, Write};
use std::path::{Path, PathBuf};
use std::sync::{Condvar, Mutex};

const SEGMENT_BYTES: u64 = 64 << 20;
const HEADER: usize = 8;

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
        })
    }

    // Appends the records and returns once they are on disk; the value is the
    // seq after the last one (what an acknowledgement waits for). Blocks while
    // the buffer is full. Records dropped because it is full (drop_newest)
    // are counted and left out.
    pub fn append(&self, records: &[Vec<u8>]) -> std::io::Result<u64> {
        let size: u64 = records.iter().map(|r| r.len() as u64).sum();
        let mut g = self.inner.lock().unwrap();
        while g.events > 0 && g.bytes + size > self.max_size {
            if !self.block {
                g.discarded += records.len() as u64;
                return Ok(g.next_seq);
            }
            g = self.space.wait(g).unwrap();
        }
        let mut out = Vec::with_capacity(size as usize + records.len() * HEADER);
        for r in records {
            out.extend_from_slice(&(r.len() as u32).to_le_bytes());
            out.extend_from_slice(&crc32fast::hash(r).to_le_bytes());
            out.extend_from_slice(r);
        }
        if g.write.off > 0 && g.write.off + out.len() as u64 > SEGMENT_BYTES {
            g.file.sync_data()?;
            let next = Pos { seg: g.write.seg + 1, off: 0 };
            g.file = OpenOptions::new().create(true).append(true).open(seg_path(&self.dir, next.seg))?;
            g.write = next;
        }
        g.file.write_all(&out)?;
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

    // Records the sink has not read yet, up to the limits, with the position
    // after them.
    pub fn read_batch(&self, max_events: usize, max_bytes: usize) -> (Vec<Vec<u8>>, Pos, u64) {
        let (mut pos, synced, start_seq) = {
            let g = self.inner.lock().unwrap();
            (g.read, g.synced_seq, g.read_seq)
        };
        let mut out = vec![];
        let mut total = 0usize;
        let mut seq = start_seq;
        while out.len() < max_events && total < max_bytes && seq < synced {
            let path = seg_path(&self.dir, pos.seg);
            let Ok(mut f) = File::open(&path) else { break };
            let len = f.metadata().map(|m| m.len()).unwrap_or(0);
            match read_record(&mut f, pos.off, len) {
                Some(p) => {
                    pos.off += HEADER as u64 + p.len() as u64;
                    total += p.len();
                    seq += 1;
                    out.push(p);
                    // Keep reading this segment without reopening it.
                    while out.len() < max_events && total < max_bytes && seq < synced {
                        match read_record(&mut f, pos.off, len) {
                            Some(p) => {
                                pos.off += HEADER as u64 + p.len() as u64;
                                total += p.len();
                                seq += 1;
                                out.push(p);
                            }
                            None => break,
                        }
                    }
                }
                None => {
                    if segments(&self.dir).iter().any(|&s| s > pos.seg) {
                        pos = Pos { seg: pos.seg + 1, off: 0 };
                    } else {
                        break;
                    }
                }
            }
        }
        let mut g = self.inner.lock().unwrap();
        g.read = pos;
        g.read_seq = seq;
        (out, pos, seq)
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
            b.append(&[b"a".to_vec(), b"b".to_vec()]).unwrap();
            b.append(&[b"c".to_vec()]).unwrap();
            let (recs, pos, seq) = b.read_batch(2, 1 << 20);
            assert_eq!(recs, vec![b"a".to_vec(), b"b".to_vec()]);
            b.ack(pos, seq, 2, 2).unwrap();
            let (recs, _, _) = b.read_batch(10, 1 << 20);
            assert_eq!(recs, vec![b"c".to_vec()]); // read, never acked
        }
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        assert_eq!(b.stats().0, 1);
        let (recs, _, _) = b.read_batch(10, 1 << 20);
        assert_eq!(recs, vec![b"c".to_vec()]);
        let _ = fs::remove_dir_all(&d);
    }

    #[test]
    fn a_torn_tail_is_cut() {
        let d = dir("torn");
        {
            let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
            b.append(&[b"whole".to_vec()]).unwrap();
        }
        let mut f = OpenOptions::new().append(true).open(seg_path(&d, 0)).unwrap();
        f.write_all(&[9, 0, 0, 0, 1, 2]).unwrap();
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        b.append(&[b"next".to_vec()]).unwrap();
        let (recs, _, _) = b.read_batch(10, 1 << 20);
        assert_eq!(recs, vec![b"whole".to_vec(), b"next".to_vec()]);
        let _ = fs::remove_dir_all(&d);
    }

    #[test]
    fn rewind_reads_again() {
        let d = dir("rewind");
        let b = DiskBuffer::open(&d, 1 << 20, true).unwrap();
        b.append(&[b"x".to_vec()]).unwrap();
        assert_eq!(b.read_batch(10, 100).0.len(), 1);
        assert_eq!(b.read_batch(10, 100).0.len(), 0);
        b.rewind();
        assert_eq!(b.read_batch(10, 100).0.len(), 1);
        let _ = fs::remove_dir_all(&d);
    }
}
