#!/usr/bin/python3
"""Reads the Prometheus text format on standard input with the client library's own parser
and prints one sample a line: name{label="value",...} value, labels sorted by name. Exits 1,
with the parser's complaint, when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {sample.value!r}")
except Exception as e:  # the parser raises ValueError and others for malformed text
    print(f"unparsable metrics: {e}", file=sys.stderr)
    sys.exit(1)
