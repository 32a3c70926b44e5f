// `vector vrl --program F --input F`: runs a program over JSON-lines events.
// Each event gives one stdout line: the JSON text of the program's value, or,
// for a runtime error or abort, a line that does not begin with a quote.
// Compile errors go to stderr with a non-zero exit. An empty input runs
// nothing.
use std::io::Write;
use std::process::ExitCode;

use crate::vrlrt::{self, Event, Outcome};

pub fn run(args: &[String]) -> ExitCode {
    let mut program = None;
    let mut input = None;
    let mut i = 0;
    while i < args.len() {
        let a = args[i].as_str();
        let next = args.get(i + 1).cloned();
        match a {
            "--program" | "-p" => {
                program = next;
                i += 1;
            }
            "--input" | "-i" => {
                input = next;
                i += 1;
            }
            "--quiet" | "-q" => {}
            _ => {
                eprintln!("vrl: unknown argument {a}");
                return ExitCode::from(2);
            }
        }
        i += 1;
    }
    let Some(program) = program else {
        eprintln!("vrl: --program FILE is required");
        return ExitCode::from(2);
    };
    let source = match std::fs::read_to_string(&program) {
        Ok(s) => s,
        Err(e) => {
            eprintln!("vrl: reading {program}: {e}");
            return ExitCode::from(1);
        }
    };
    let input_text = match &input {
        Some(p) => match std::fs::read_to_string(p) {
            Ok(s) => s,
            Err(e) => {
                eprintln!("vrl: reading {p}: {e}");
                return ExitCode::from(1);
            }
        },
        None => {
            let mut s = String::new();
            let _ = std::io::Read::read_to_string(&mut std::io::stdin(), &mut s);
            s
        }
    };
    let compiled = match vrlrt::compile(&source) {
        Ok(c) => c,
        Err(d) => {
            eprintln!("{}", d.trim_end());
            return ExitCode::from(1);
        }
    };
    let mut events = vec![];
    for (n, line) in input_text.lines().enumerate() {
        if line.trim().is_empty() {
            continue;
        }
        match serde_json::from_str::<serde_json::Value>(line) {
            Ok(v) => events.push(vrlrt::json_to_value(v)),
            Err(e) => {
                eprintln!("vrl: input line {} is not JSON: {e}", n + 1);
                return ExitCode::from(1);
            }
        }
    }
    let mut rt = vrlrt::new_runtime();
    let out = std::io::stdout();
    let mut out = out.lock();
    for v in events {
        let (_, outcome) = vrlrt::run(&compiled, &mut rt, Event::new(v));
        let line = match outcome {
            Outcome::Value(v) => vrlrt::value_to_json_text(&v),
            Outcome::Abort(m) => format!("aborted: {m}"),
            Outcome::Error(m) => format!("error: {m}"),
        };
        let _ = writeln!(out, "{line}");
    }
    ExitCode::SUCCESS
}
