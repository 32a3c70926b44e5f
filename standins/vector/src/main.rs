// `vector`: our stand-in for the Vector log pipeline (see README.md).
// Events are many small values: a faster allocator pays.
#[global_allocator]
static GLOBAL: mimalloc::MiMalloc = mimalloc::MiMalloc;

mod buffer;
mod config;
mod log;
mod metrics;
mod pipeline;
mod service;
mod sinks;
mod sources;
mod vrlcmd;
mod vrlrt;

use std::process::ExitCode;

pub const VERSION_LINE: &str = "vector 0.61.0 (x86_64-unknown-linux-gnu orvanel-standin)";

fn usage() -> ExitCode {
    eprintln!(
        "usage: vector --version\n       vector validate [--no-environment] PATH...\n       vector vrl --program FILE [--input FILE]\n       vector --config FILE... [--watch-config]"
    );
    ExitCode::from(2)
}

fn validate(args: &[String]) -> ExitCode {
    let mut paths = vec![];
    for a in args {
        match a.as_str() {
            "--no-environment" | "-ne" | "--deny-warnings" | "-d" | "--skip-healthchecks" => {}
            s if s.starts_with('-') => {
                eprintln!("validate: unknown flag {s}");
                return ExitCode::from(2);
            }
            s => paths.push(s.to_string()),
        }
    }
    if paths.is_empty() {
        eprintln!("validate: no configuration file given");
        return ExitCode::from(2);
    }
    let mut failed = false;
    for p in &paths {
        match config::load(std::path::Path::new(p)) {
            Ok(_) => println!("√ Loaded [\"{p}\"]"),
            Err(errs) => {
                failed = true;
                println!("Failed to load [\"{p}\"]");
                println!("{}", "-".repeat(20 + p.len()));
                for e in errs {
                    println!("x {e}");
                }
            }
        }
    }
    if failed {
        return ExitCode::from(78);
    }
    println!("Validated");
    ExitCode::SUCCESS
}

// mimalloc's own option call (its v3 numbering: mi_option_purge_delay is 15).
extern "C" {
    fn mi_option_set(option: std::ffi::c_int, value: std::ffi::c_long);
}

fn main() -> ExitCode {
    // Freed memory is handed back to the system after 10 s instead of 1 s:
    // under a steady stream of events the pages are taken again at once, and
    // each fresh one costs the kernel a page of zeroes. No transparent huge
    // pages either: the allocator asks for them, and each first touch of one
    // zeroes 2 MiB (measured here: half the peak memory, and most of the
    // process's kernel time on a loaded machine).
    unsafe {
        mi_option_set(15, 10_000);
        libc::prctl(libc::PR_SET_THP_DISABLE, 1, 0, 0, 0);
    }
    let args: Vec<String> = std::env::args().skip(1).collect();
    match args.first().map(String::as_str) {
        Some("--version") | Some("-V") => {
            println!("{VERSION_LINE}");
            ExitCode::SUCCESS
        }
        Some("validate") => validate(&args[1..]),
        Some("vrl") => vrlcmd::run(&args[1..]),
        Some("--help") | Some("-h") | None => usage(),
        Some(_) => service_main(&args),
    }
}

fn service_main(args: &[String]) -> ExitCode {
    let mut configs = vec![];
    let mut watch = false;
    let mut i = 0;
    while i < args.len() {
        match args[i].as_str() {
            "--config" | "-c" | "--config-yaml" => {
                i += 1;
                match args.get(i) {
                    Some(p) => configs.push(p.clone()),
                    None => return usage(),
                }
            }
            "--watch-config" | "-w" => watch = true,
            "--quiet" | "-q" | "--verbose" | "-v" | "--no-graceful-shutdown-limit" => {}
            s if s.starts_with("--config=") => configs.push(s["--config=".len()..].to_string()),
            _ => return usage(),
        }
        i += 1;
    }
    if configs.len() != 1 {
        eprintln!("vector: exactly one --config FILE is served here");
        return ExitCode::from(2);
    }
    service::run(configs, watch)
}
