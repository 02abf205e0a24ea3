"""alert_delivery_check - reads the alerts the SMTP test server received as a mail program would.

    /usr/bin/python3 alert_delivery_check.py SMTP_DIR EXPECTATIONS_JSON

EXPECTATIONS_JSON is a list with one object per message the server accepted:

    file          the message's file in SMTP_DIR ("000001.eml")
    name          what the message is, for the report
    structure     the MIME tree, e.g. "multipart/related(multipart/alternative(text/plain,
                  text/html),image/gif)"
    subject       the Subject as a reader shows it (encoded words decoded)
    from, to      the one address of From and of To
    marker        the marker header the message must carry, or null
    picture       [width, height] of the GIF part whose Content-ID is <passcodeID>, or null
    plain_lines   lines that must stand whole in the first text/plain part
    html_has      texts the first text/html part must hold
    html_lacks    texts it must not hold

Every message is also checked for: CR LF line ends only, no NUL, no line over
998 bytes (RFC 5322 2.1.1); no defect the email package finds; each header
field at most once, only known fields, and exactly one Subject, From, To,
Date (a valid date), Message-ID and "Auto-Submitted: auto-replied".

Prints one line per problem and exits 1 when there is any, else prints a
summary and exits 0.
"""

import email
import email.policy
import email.utils
import json
import os
import re
import sys
from collections import Counter

KNOWN_FIELDS = {"subject", "from", "to", "date", "message-id", "auto-submitted", "mime-version",
                "content-type", "importance", "x-msmail-priority", "x-veltrane-mailvanerfa",
                "x-veltrane-dsnr"}
REQUIRED_FIELDS = ("subject", "from", "to", "date", "message-id", "auto-submitted")
MESSAGE_ID = re.compile(r"^<[^<>@\s]+@[^<>@\s]+>$")


def structure(part):
    if part.is_multipart():
        inner = ",".join(structure(p) for p in part.get_payload())
        return f"{part.get_content_type()}({inner})"
    return part.get_content_type()


def first_part(msg, content_type):
    for part in msg.walk():
        if part.get_content_type() == content_type and not part.is_multipart():
            return part
    return None


def check_raw(raw, problem):
    if b"\0" in raw:
        problem("holds a NUL byte")
    if not raw.endswith(b"\r\n"):
        problem("does not end with CR LF")
    lines = raw.split(b"\r\n")
    for number, line in enumerate(lines, 1):
        if b"\r" in line or b"\n" in line:
            problem(f"line {number} holds a bare CR or LF")
        if len(line) > 998:
            problem(f"line {number} is {len(line)} bytes long")


def check_headers(msg, want, problem):
    names = Counter(name.lower() for name in msg.keys())
    for name, count in names.items():
        if name not in KNOWN_FIELDS:
            problem(f"unexpected header field {name!r}")
        if count != 1:
            problem(f"header field {name!r} stands {count} times")
    for name in REQUIRED_FIELDS:
        if names[name] == 0:
            problem(f"header field {name!r} missing")
    if names["auto-submitted"] == 1 and str(msg["Auto-Submitted"]) != "auto-replied":
        problem(f"Auto-Submitted is {str(msg['Auto-Submitted'])!r}")
    if names["date"] == 1:
        try:
            when = email.utils.parsedate_to_datetime(str(msg["Date"]))
            if when.tzinfo is None:
                problem("Date has no zone")
        except (TypeError, ValueError):
            problem(f"Date {str(msg['Date'])!r} cannot be read")
    if names["message-id"] == 1 and not MESSAGE_ID.match(str(msg["Message-ID"])):
        problem(f"Message-ID {str(msg['Message-ID'])!r} is not an id")
    if want.get("marker") and names[want["marker"].lower()] != 1:
        problem(f"marker {want['marker']} missing")
    if str(msg["Subject"]) != want["subject"]:
        problem(f"Subject reads {str(msg['Subject'])!r}, not {want['subject']!r}")
    for field in ("from", "to"):
        header = msg[field]
        addresses = [a.addr_spec for a in header.addresses] if header is not None else []
        if addresses != [want[field]]:
            problem(f"{field} holds {addresses}, not [{want[field]!r}]")
        for defect in getattr(header, "defects", ()):
            problem(f"{field}: {defect!r}")


def check_picture(msg, size, problem):
    gifs = [p for p in msg.walk() if p.get_content_type() == "image/gif"]
    if size is None:
        if gifs:
            problem("holds a picture part it should not")
        return
    if len(gifs) != 1:
        problem(f"holds {len(gifs)} picture parts, not 1")
        return
    gif = gifs[0]
    if gif["Content-ID"] is None or str(gif["Content-ID"]) != "<passcodeID>":
        problem(f"picture Content-ID is {gif['Content-ID']!r}")
    data = gif.get_payload(decode=True) or b""
    if not data.startswith(b"GIF89a") or not data.endswith(b"\x3b"):
        problem("the picture part is not a whole GIF89a stream")
        return
    width = data[6] | data[7] << 8
    height = data[8] | data[9] << 8
    if [width, height] != list(size):
        problem(f"the picture is {width}x{height}, not {size[0]}x{size[1]}")


def check_texts(msg, want, problem):
    plain = first_part(msg, "text/plain")
    if want.get("plain_lines"):
        if plain is None:
            problem("no text/plain part")
        else:
            lines = plain.get_content().splitlines()
            for line in want["plain_lines"]:
                if line not in lines:
                    problem(f"text/plain lacks the line {line!r}")
    html = first_part(msg, "text/html")
    if want.get("html_has") or want.get("html_lacks"):
        if html is None:
            problem("no text/html part")
            return
        text = html.get_content()
        for piece in want.get("html_has", ()):
            if piece not in text:
                problem(f"text/html lacks {piece!r}")
        for piece in want.get("html_lacks", ()):
            if piece in text:
                problem(f"text/html holds {piece!r}")


def check(folder, want):
    problems = []
    name = want["name"]

    def problem(text):
        problems.append(f"{want['file']} ({name}): {text}")

    with open(os.path.join(folder, want["file"]), "rb") as f:
        raw = f.read()
    check_raw(raw, problem)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for part in msg.walk():
        for defect in part.defects:
            problem(f"{part.get_content_type()}: {defect!r}")
    got = structure(msg)
    if got != want["structure"]:
        problem(f"structure {got}, not {want['structure']}")
    check_headers(msg, want, problem)
    check_picture(msg, want.get("picture"), problem)
    check_texts(msg, want, problem)
    return problems, f"{want['file']} {name}: {got}"


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder, expectations = argv
    with open(expectations, encoding="utf-8") as f:
        wanted = json.load(f)
    files = sorted(n for n in os.listdir(folder) if n.endswith(".eml"))
    problems = []
    if files != sorted(w["file"] for w in wanted):
        problems.append(f"messages {files}, expected {[w['file'] for w in wanted]}")
    summary = []
    for want in wanted:
        if want["file"] in files:
            found, line = check(folder, want)
            problems += found
            summary.append(line)
    for line in problems:
        print("PROBLEM: " + line)
    for line in summary:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
