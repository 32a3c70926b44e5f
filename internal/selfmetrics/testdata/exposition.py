#!/usr/bin/env python3
"""Vector-shaped expositions written by prometheus_client, the reference
writer of the text format, for what the Vector stand-in does not emit:
NaN and +Inf samples, trailing timestamps, and a sink's two sent-bytes
families in either order.

    exposition.py OUTDIR

Writes OUTDIR/NAME.prom for each body below; a pair NAME_1/NAME_2 is one
pipeline 10 s apart (1000 events in, 700 out, 1500 compressed and 1000 event
bytes sent by the sink).
"""
import os
import sys

from prometheus_client.core import CollectorRegistry, CounterMetricFamily, GaugeMetricFamily
from prometheus_client.exposition import generate_latest

LABELS = ["component_id", "component_kind", "component_type"]
STAMP = 1740816930.25  # seconds; written as milliseconds


class Families:
    def __init__(self, families):
        self.families = families

    def collect(self):
        return self.families


def counter(name, rows, stamp=None):
    f = CounterMetricFamily(name, name.replace("_", " "), labels=LABELS)
    for labels, value in rows:
        f.add_metric(labels, value, timestamp=stamp)
    return f


def pipeline(step, bytes_first, stamp=None):
    n = 1 if step == 2 else 0
    sent = counter("vector_component_sent_bytes", [(["ch", "sink", "clickhouse"], 1500 * n)], stamp)
    event = counter("vector_component_sent_event_bytes", [(["ch", "sink", "clickhouse"], 1000 * n)], stamp)
    families = [
        counter("vector_component_received_events", [(["in", "source", "socket"], 1000 * n),
                                                     (["ch", "sink", "clickhouse"], 700 * n)], stamp),
        counter("vector_component_sent_events", [(["in", "source", "socket"], 1000 * n),
                                                 (["ch", "sink", "clickhouse"], 700 * n)], stamp),
    ]
    families += [sent, event] if bytes_first else [event, sent]
    return families


def nonfinite():
    util = GaugeMetricFamily("vector_utilization", "utilization", labels=LABELS)
    util.add_metric(["x", "transform", "remap"], float("nan"))
    util.add_metric(["y", "transform", "remap"], 0.5)
    received = counter("vector_component_received_events", [(["x", "transform", "remap"], float("inf")),
                                                            (["y", "transform", "remap"], 10)])
    return [util, received]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    bodies = {"nonfinite": nonfinite()}
    for step in (1, 2):
        bodies[f"bytes_first_{step}"] = pipeline(step, True)
        bodies[f"event_bytes_first_{step}"] = pipeline(step, False)
        bodies[f"stamped_{step}"] = pipeline(step, False, STAMP + 10 * step)
    for name, families in bodies.items():
        registry = CollectorRegistry(auto_describe=False)
        registry.register(Families(families))
        with open(os.path.join(out, name + ".prom"), "wb") as f:
            f.write(generate_latest(registry))


if __name__ == "__main__":
    main()
