"""mail_client - a mail program for the provider's tests, run under ruv-run.

    mail_client.py pop3 PORT USER PASSWORD [--timeout SECONDS] [--hold]
    mail_client.py smtp PORT FROM TO[,TO...] MESSAGE_FILE [--timeout SECONDS]

pop3: logs in with poplib and, unless --hold, takes STAT, LIST, UIDL, RETR of every message
and QUIT; prints one flat JSON object with the replies, the STAT numbers and the messages
(base64, joined by commas). With --hold it
prints the login replies and then waits until its standard input ends, keeping the
connection (a failed login is reported, not raised). Without --timeout the socket blocks in
each receive; with it, Python waits for readiness (poll) before each one.

smtp: sends the message (bytes of MESSAGE_FILE) with smtplib and prints
{"refused": "<the refused recipients, joined by commas>"}.
"""

import argparse
import base64
import json
import poplib
import smtplib
import socket
import sys


def reply(value):
    return value.decode("latin-1") if isinstance(value, bytes) else value


def pop3(args):
    timeout = args.timeout if args.timeout is not None else socket._GLOBAL_DEFAULT_TIMEOUT
    box = poplib.POP3("127.0.0.1", args.port, timeout=timeout)
    out = {"welcome": reply(box.getwelcome())}
    try:
        out["user"] = reply(box.user(args.user))
        out["pass"] = reply(box.pass_(args.password))
    except poplib.error_proto as e:
        out["error"] = reply(e.args[0])
    if args.hold:
        print(json.dumps(out), flush=True)
        sys.stdin.read()
        box.close()
        return
    if "error" not in out:
        count, size = box.stat()
        out["stat_count"], out["stat_size"] = count, size
        resp, listing, _ = box.list()
        out["list"] = reply(resp)
        out["listed"] = len(listing)
        resp, uidls, _ = box.uidl()
        out["uidl"] = reply(resp)
        messages = []
        for n in range(1, count + 1):
            _, lines, _ = box.retr(n)
            messages.append(base64.b64encode(b"".join(line + b"\r\n" for line in lines)).decode())
        out["messages"] = ",".join(messages)
        out["quit"] = reply(box.quit())
    else:
        box.close()
    print(json.dumps(out), flush=True)


def smtp(args):
    with open(args.message, "rb") as f:
        raw = f.read()
    timeout = args.timeout if args.timeout is not None else socket._GLOBAL_DEFAULT_TIMEOUT
    with smtplib.SMTP("127.0.0.1", args.port, timeout=timeout) as c:
        refused = c.sendmail(args.sender, args.to.split(","), raw)
    print(json.dumps({"refused": ",".join(sorted(refused))}), flush=True)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    a = sub.add_parser("pop3")
    a.add_argument("port", type=int)
    a.add_argument("user")
    a.add_argument("password")
    a.add_argument("--timeout", type=float)
    a.add_argument("--hold", action="store_true")
    b = sub.add_parser("smtp")
    b.add_argument("port", type=int)
    b.add_argument("sender")
    b.add_argument("to")
    b.add_argument("message")
    b.add_argument("--timeout", type=float)
    args = p.parse_args()
    {"pop3": pop3, "smtp": smtp}[args.what](args)


if __name__ == "__main__":
    main()
