"""A recipient's reading of one message, by Python's email package (policy.default): what its client would
show (headers decoded, addresses, parts with their file names and text) and what such a reader finds wrong
with it (defects of any part or header, bytes that mail may not carry). Reads the message from the file named
on the command line; prints one JSON object."""
import email
import json
import re
import sys
from email import policy


def raw_faults(raw):
    faults = []
    if re.search(rb"(?<!\r)\n", raw):
        faults.append("bare LF")
    if re.search(rb"\r(?!\n)", raw):
        faults.append("bare CR")
    if any(len(line) > 998 for line in raw.split(b"\r\n")):
        faults.append("line longer than 998 octets")
    header = raw.split(b"\r\n\r\n", 1)[0]
    if any(b >= 0x80 for b in header):
        faults.append("8-bit header")
    return faults


def main():
    raw = open(sys.argv[1], "rb").read()
    message = email.message_from_bytes(raw, policy=policy.default)
    faults = raw_faults(raw)
    if "MIME-Version" not in message:
        faults.append("no MIME-Version")
    parts = []

    # An attached message is one part, as a client lists it; its own parts are not the mail's.
    def visit(part):
        faults.extend(f"{part.get_content_type()}: {type(d).__name__}" for d in part.defects)
        for name, value in part.items():
            faults.extend(f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ()))
        if part.get_content_type() != "message/rfc822" and part.is_multipart():
            for sub in part.iter_parts():
                visit(sub)
            return
        cte = (part.get("Content-Transfer-Encoding") or "7bit").lower()
        payload = part.get_payload(decode=False)
        if cte == "7bit" and isinstance(payload, str) and any(ord(c) >= 0x80 for c in payload):
            faults.append(f"{part.get_content_type()}: 8-bit text labelled 7bit")
        entry = {"type": part.get_content_type(), "transfer_encoding": cte, "filename": part.get_filename()}
        if part.get_content_type() == "message/rfc822":
            inner = part.get_payload(0) if isinstance(part.get_payload(), list) else None
            entry["text"] = inner.as_string() if inner is not None else ""
        elif part.get_content_maintype() == "text":
            entry["text"] = part.get_content()
        else:
            entry["size"] = len(part.get_payload(decode=True) or b"")
        parts.append(entry)

    visit(message)

    def addresses(name):
        header = message[name]
        return [a.addr_spec for a in header.addresses] if header is not None else []

    print(json.dumps({
        "faults": faults,
        "subject": str(message["Subject"] or ""),
        "to": addresses("To"),
        "cc": addresses("Cc"),
        "parts": parts,
    }))


if __name__ == "__main__":
    sys.exit(main())
