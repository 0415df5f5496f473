#!/usr/bin/env python3
"""The shipped Grafana dashboard as Grafana imports it: valid JSON, panels on the 24-column
grid without overlaps, unique ids, every query on the declared data source input, and
every variable a query uses declared. (That each query is valid PromQL and returns data
is the Prometheus end-to-end test's part.)

    check_dashboard.py DASHBOARD.json
"""
import json
import re
import sys


def main(path):
    problems = []
    with open(path, encoding="utf-8") as f:
        try:
            dash = json.load(f)
        except json.JSONDecodeError as e:
            return [f"not JSON: {e}"]

    for key, kind in (("title", str), ("uid", str), ("schemaVersion", int), ("panels", list)):
        if not isinstance(dash.get(key), kind):
            problems.append(f"top-level {key!r} missing or not {kind.__name__}")
    if problems:
        return problems

    inputs = {i.get("name") for i in dash.get("__inputs", []) if i.get("type") == "datasource"}
    variables = {v.get("name") for v in dash.get("templating", {}).get("list", [])}
    for v in dash.get("templating", {}).get("list", []):
        if v.get("datasource", {}).get("uid") not in {"${%s}" % i for i in inputs}:
            problems.append(f"variable {v.get('name')}: data source is not a declared input")

    def check_datasource(where, ds):
        uid = (ds or {}).get("uid", "")
        if not (uid.startswith("${") and uid[2:-1] in inputs):
            problems.append(f"{where}: data source {ds!r} is not a declared input")

    ids = set()
    cells = {}
    panels = list(dash["panels"])
    for p in dash["panels"]:
        panels.extend(p.get("panels", []))  # collapsed rows hold their panels
    for p in panels:
        where = f"panel {p.get('id')} {p.get('title')!r}"
        if not isinstance(p.get("id"), int) or p["id"] in ids:
            problems.append(f"{where}: id missing or repeated")
        ids.add(p.get("id"))
        g = p.get("gridPos", {})
        if not all(isinstance(g.get(k), int) for k in "hwxy") or g["x"] + g["w"] > 24:
            problems.append(f"{where}: bad gridPos {g}")
            continue
        for cx in range(g["x"], g["x"] + g["w"]):
            for cy in range(g["y"], g["y"] + g["h"]):
                if (cx, cy) in cells:
                    problems.append(f"{where}: overlaps {cells[(cx, cy)]}")
                    break
                cells[(cx, cy)] = where
            else:
                continue
            break
        if p.get("type") == "row":
            continue
        if not p.get("title") or not p.get("description"):
            problems.append(f"{where}: no title or description")
        check_datasource(where, p.get("datasource"))
        targets = p.get("targets", [])
        if not targets:
            problems.append(f"{where}: no queries")
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or not all(refs):
            problems.append(f"{where}: refIds missing or repeated: {refs}")
        for t in targets:
            check_datasource(f"{where} {t.get('refId')}", t.get("datasource"))
            expr = t.get("expr", "")
            if not expr.strip():
                problems.append(f"{where} {t.get('refId')}: empty expr")
            for name in re.findall(r"\$(\w+)", expr):
                if not name.startswith("__") and name not in variables:
                    problems.append(f"{where}: ${name} is not a dashboard variable")
    return problems


if __name__ == "__main__":
    found = main(sys.argv[1])
    for p in found:
        print("FAIL:", p)
    if not found:
        print("dashboard ok")
    sys.exit(1 if found else 0)
