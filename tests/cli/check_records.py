#!/usr/bin/env python3
"""Checks velmar's record forms for the tests.

  check_records.py json SCHEMA OUTPUT       every line of OUTPUT is one JSON
                                            object that the schema admits
  check_records.py hashes OUTPUT DIR        each file record's hashes are
                                            md5sum/sha1sum/sha256sum of the
                                            file of its path below DIR
  check_records.py dfxml DOCUMENT IMAGE DIR each file's byte_runs, read from
                                            IMAGE, are the bytes of the file
                                            of its name below DIR, and its
                                            hashdigests theirs

Exits 0 when all holds, 1 with the faults on standard error, 77 when a
module it needs is missing.
"""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

SKIP = 77
faults = []


def fault(text):
    faults.append(text)


def records(path):
    with open(path, "rb") as stream:
        for number, line in enumerate(stream.read().split(b"\n"), 1):
            if not line:
                continue
            try:
                yield number, json.loads(line.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                fault(f"line {number}: no JSON object: {error}")


def check_json(schema_path, output):
    try:
        import jsonschema
    except ImportError:
        print("python3-jsonschema is not installed", file=sys.stderr)
        return SKIP
    with open(schema_path, encoding="utf-8") as stream:
        schema = json.load(stream)
    validator = jsonschema.Draft202012Validator(schema)
    seen = 0
    for number, record in records(output):
        seen += 1
        for error in validator.iter_errors(record):
            fault(f"line {number}: {error.message}")
    if seen == 0:
        fault("no records")
    return 0


def peer_digest(tool, path):
    out = subprocess.run([tool, path], check=True, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    return out.split()[0]


def host_path(directory, volume_path, separator="\\"):
    """The file below directory of the volume path, its names matched
    without regard to case (mcopy gives a short name's file the case its
    entry's flags or its long name give)."""
    path = directory
    for part in [part for part in volume_path.split(separator) if part]:
        names = {name.upper(): name for name in os.listdir(path)}
        path = os.path.join(path, names.get(part.upper(), part))
    return path


def check_hashes(output, directory):
    checked = 0
    for number, record in records(output):
        if record.get("type") != "entry" or record.get("kind") != "file" or "hashes" not in record:
            continue
        path = host_path(directory, record["path"])
        for key, tool in (("md5", "md5sum"), ("sha1", "sha1sum"), ("sha256", "sha256sum")):
            if record["hashes"][key] != peer_digest(tool, path):
                fault(f"line {number}: {key} of {record['path']} is not {tool}'s")
        checked += 1
    if checked == 0:
        fault("no file records with hashes")
    return 0


def check_dfxml(document, image, directory):
    import hashlib
    ns = {"d": "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML"}
    root = ElementTree.parse(document).getroot()
    with open(image, "rb") as stream:
        image_bytes = stream.read()
    checked = 0
    for fileobject in root.iterfind(".//d:fileobject", ns):
        if fileobject.findtext("d:name_type", namespaces=ns) != "r":
            continue
        name = fileobject.findtext("d:filename", namespaces=ns)
        size = int(fileobject.findtext("d:filesize", namespaces=ns))
        data = b""
        for run in fileobject.iterfind("d:byte_runs/d:byte_run", ns):
            if int(run.get("file_offset")) != len(data):
                fault(f"{name}: a byte run out of order")
            start = int(run.get("img_offset"))
            data += image_bytes[start:start + int(run.get("len"))]
        with open(host_path(directory, name, "/"), "rb") as stream:
            expected = stream.read()
        if len(data) != size or data != expected:
            fault(f"{name}: its byte runs do not hold its {size} bytes")
        for digest in fileobject.iterfind("d:hashdigest", ns):
            if digest.text != hashlib.new(digest.get("type"), expected).hexdigest():
                fault(f"{name}: its {digest.get('type')} hashdigest is wrong")
        checked += 1
    if checked == 0:
        fault("no regular fileobjects")
    return 0


def main(arguments):
    commands = {"json": (check_json, 2), "hashes": (check_hashes, 2), "dfxml": (check_dfxml, 3)}
    if not arguments or arguments[0] not in commands or len(arguments) - 1 != commands[arguments[0]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    status = commands[arguments[0]][0](*arguments[1:])
    for text in faults[:20]:
        print(text, file=sys.stderr)
    return 1 if faults else status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
