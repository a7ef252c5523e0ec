#!/usr/bin/env python3
"""Validates what quor_mkpacket --list --json and --check --json print against the schema.

Usage: json_schema_test.py SCHEMA SCRATCH_DIR [LAUNCHER...] QUOR_MKPACKET

Builds a table of packets (good, refused, not a packet, signed where the builder can sign),
runs both commands on each, and checks that standard output is one document that the
schema takes and whose verdict is the exit code. The schema itself must refuse a document
with a field missing or of the wrong type.
"""
import copy
import json
import os
import subprocess
import sys

import jsonschema


def main():
    schema_path, scratch, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(schema_path) as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    os.makedirs(scratch, exist_ok=True)
    os.chdir(scratch)
    failures = []

    def mkpacket(*args):
        return subprocess.run(command + list(args), capture_output=True, text=True)

    def build(name, *args):
        run = mkpacket("-o", name, *args)
        if run.returncode != 0:
            sys.exit(f"cannot build {name}: {run.stderr}")
        return name

    with open("kernel.bin", "wb") as f:
        f.write(bytes(range(256)) * 40)
    with open("rootfs.bin", "wb") as f:
        f.write(b"\x5a" * 3000)
    with open("data.bin", "wb") as f:
        f.write(b"data")
    with open("not-a-packet.bin", "wb") as f:
        f.write(b"\x7fELF" + b"\0" * 100)
    with open("short.bin", "wb") as f:
        f.write(b"Quor")

    good = build("good.pTFT", "--packet-version", "3.01", "--hardware", "01:02:03:fe", "--vers", "3.01a",
                 "--image", "linx:0xF0100000:kernel.bin", "--image", "rtfs:0xF0400000:rootfs.bin",
                 "--erase", "0xF0700000:0x20000")
    bad_md5 = build("bad-md5.pTFT", "--image", "linx:0xF0100000:kernel.bin", "--bad-md5", "1")
    not_uart = build("not-uart.pTFT", "--no-uart", "--component", "u\\x00rt:0:data.bin")
    past_end = build("past-end.pTFT", "--image", "linx:0xF0100000:kernel.bin", "--truncate", "2000")
    no_directory = build("no-directory.pTFT", "--no-directory")
    kvt = build("kvt.pTFT", "--kvt-image", "rootfs.bin", "--kvt-fix-sum")
    outside = build("outside.pTFT", "--image", "linx:0xF0100000:kernel.bin", "--set", "1:flash=0x10")

    # (packet, --key or None, the updater's options for --check)
    table = [
        (good, None, ["-exec_all", "-version=3.00"]),
        (good, None, ["-exec=linx"]),
        (good, None, ["-exec_all", "-version=3.02"]),
        (good, None, ["-bogus"]),
        (good, None, ["--hardware", "01:02:03:fe,01:02:03:04", "-exec_all"]),
        (good, None, ["--hardware", "09:09:09:09", "--check-first", "-exec_all"]),
        (bad_md5, None, ["--check-first", "-exec_all"]),
        (bad_md5, None, ["-exec_all"]),
        (not_uart, None, ["-exec_all"]),
        (past_end, None, ["-exec_all"]),
        (no_directory, None, ["-exec_all"]),
        (outside, None, ["-exec_all"]),
        (kvt, None, ["-kvt=/tmp/kvt.img"]),
        (kvt, None, ["-kvt=" + kvt]),
        ("not-a-packet.bin", None, ["-exec_all"]),
        ("short.bin", None, []),
    ]
    # A builder without libsodium shows no signing options and makes no keys.
    if "--sign SECRET" in mkpacket("--help").stdout:
        for name in ("maker", "other"):
            for suffix in (".key", ".pub"):
                if os.path.exists(name + suffix):
                    os.unlink(name + suffix)
            if mkpacket("--gen-key", name).returncode != 0:
                sys.exit("cannot make a key pair")
        signed = build("signed.pTFT", "--vers", "3.01a", "--image", "linx:0xF0100000:kernel.bin",
                       "--sign", "maker.key")
        table += [
            (signed, None, ["-exec_all"]),
            (signed, "maker.pub", ["-exec_all"]),
            (signed, "other.pub", ["-exec_all"]),
            (good, "maker.pub", ["-exec_all"]),
        ]

    documents = []
    for packet, key, options in table:
        key_args = ["--key", key] if key else []
        for args in (["--list", packet, "--json"] + key_args,
                     ["--json", "--check", packet] + key_args + options):
            run = mkpacket(*args)
            what = " ".join(args)
            try:
                document = json.loads(run.stdout)
            except json.JSONDecodeError as error:
                failures.append(f"{what}: standard output is no JSON document: {error}")
                continue
            errors = [e.message for e in validator.iter_errors(document)]
            if errors:
                failures.append(f"{what}: {errors}")
            if document.get("verdict") != run.returncode:
                failures.append(f"{what}: verdict {document.get('verdict')}, exit code {run.returncode}")
            documents.append(document)

    # The schema must notice a field that is missing or of the wrong type.
    sample = next(d for d in documents if d["entries"] and d["run"]["plan"] and d["findings"])
    broken = []
    for path, value in [(("verdict",), None), (("entries", 0, "len"), "5"), (("header", "hardware"), [1, 2]),
                        (("findings", 0, "entry"), "mh[0]"), (("run", "plan", 0, "device_offset"), -1),
                        (("exit_value_known",), None), (("entries", 0, "md5"), "xyz"),
                        (("board", "checks_first"), None), (("board", "hardware"), [[1, 2, 3]])]:
        document = copy.deepcopy(sample)
        parent = document
        for step in path[:-1]:
            parent = parent[step]
        if value is None:
            del parent[path[-1]]
        else:
            parent[path[-1]] = value
        if validator.is_valid(document):
            broken.append(path)
    if broken:
        failures.append(f"the schema takes a document with these fields missing or wrong: {broken}")

    for failure in failures:
        print(failure)
    print(f"{len(documents)} documents checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
