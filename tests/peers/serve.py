"""serve - starts the test peers for programs not written in Python.

    /usr/bin/python3 tests/peers/serve.py --dovecot alice:secret[,bob:pw] --smtp
        [--deliver] [--smtp-auth user:pass] [--auth-required]
        [--refuse CMD:CODE[:nth=N][:rcpt=a@x,b@y][:close][:drop][:text=...]]...
        [--max-recipients N] [--starttls offer|require] [--tls-names SAN]
        [--start-timeout SECONDS] [--pop3-port N] [--smtp-port N]

Prints exactly one JSON line to stdout once everything is ready, then runs
until stdin reaches end of file or SIGTERM/SIGINT/SIGHUP arrives, stops the
servers and removes their folders. Keys (those of a server not asked for are
absent):

    pid            this process
    host           "127.0.0.1"
    pop3_port      Dovecot's POP3 port
    maildir_root   <maildir_root>/<user> is user's maildir (see dovecot.py for
                   how to add a message: write to tmp/, rename into new/)
    dovecot_log    Dovecot's log file
    smtp_port      the SMTP server's port
    smtp_dir       <smtp_dir>/<seq, 6 digits>.eml holds each accepted message
    smtp_journal   one JSON object per message whose data ended:
                   seq, session, accepted, reply, mail_from, rcpt_tos, helo,
                   auth_login, tls, file (accepted only), size
    smtp_commands  one line per command line received: "<session>\\t<line>"
    smtp_cert      with --starttls: the server's self-signed certificate (PEM),
                   for the client to trust

On a failure to start it prints {"error": "..."} instead and exits with 1.
Passwords may hold ":" but not ","; repeat --dovecot for more users.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import threading

sys.dont_write_bytecode = True
_here = os.path.dirname(os.path.abspath(__file__))
if sys.path and os.path.abspath(sys.path[0] or ".") == _here:
    sys.path.pop(0)  # our smtpd.py must not shadow the standard library's
sys.path.insert(0, os.path.dirname(_here))

from peers.dovecot import Dovecot, make_private_dir  # noqa: E402
from peers.smtpd import Refusal, SmtpServer  # noqa: E402


class _Stop(Exception):
    pass


def _pairs(values, what):
    out = {}
    for value in values or ():
        for item in value.split(","):
            user, sep, password = item.partition(":")
            if not sep or not user:
                raise SystemExit(f"serve.py: {what} wants user:password, got {item!r}")
            out[user] = password
    return out


def _parse(argv):
    p = argparse.ArgumentParser(description="Starts a private Dovecot and/or SMTP server.")
    p.add_argument("--dovecot", action="append", metavar="USER:PASS[,USER:PASS]")
    p.add_argument("--smtp", action="store_true")
    p.add_argument("--deliver", action="store_true",
                   help="SMTP delivers into the Dovecot maildirs")
    p.add_argument("--smtp-auth", action="append", metavar="USER:PASS[,USER:PASS]")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--refuse", action="append", default=[], metavar="CMD:CODE[:...]")
    p.add_argument("--max-recipients", type=int)
    p.add_argument("--starttls", choices=("offer", "require"))
    p.add_argument("--tls-names", metavar="SAN",
                   help="the certificate's subjectAltName, e.g. DNS:localhost,IP:127.0.0.1")
    p.add_argument("--start-timeout", type=float, default=30.0)
    p.add_argument("--pop3-port", type=int, default=0, help="Dovecot's port (0: a free one)")
    p.add_argument("--smtp-port", type=int, default=0, help="the SMTP port (0: a free one)")
    args = p.parse_args(argv)
    if not args.dovecot and not args.smtp:
        p.error("nothing to serve: give --dovecot and/or --smtp")
    if args.deliver and not (args.dovecot and args.smtp):
        p.error("--deliver needs both --dovecot and --smtp")
    if (args.starttls or args.tls_names) and not args.smtp:
        p.error("--starttls and --tls-names need --smtp")
    if args.tls_names and not args.starttls:
        p.error("--tls-names needs --starttls")
    return args


class _Journal:
    """Writes what the SMTP server receives into files other processes can read."""

    def __init__(self, folder):
        self.folder = folder
        self.journal = os.path.join(folder, "journal.jsonl")
        self.commands = os.path.join(folder, "commands.log")
        self._lock = threading.Lock()
        for path in (self.journal, self.commands):
            open(path, "wb").close()

    def command(self, session, line):
        raw = line.encode("utf-8", "surrogateescape")
        with self._lock, open(self.commands, "ab") as f:
            f.write(b"%d\t%s\n" % (session, raw))

    def message(self, item):
        entry = {"seq": item.seq, "session": item.session, "accepted": item.accepted,
                 "reply": item.reply, "mail_from": item.mail_from, "rcpt_tos": item.rcpt_tos,
                 "helo": item.helo, "auth_login": item.auth_login, "tls": item.tls,
                 "size": len(item.data)}
        with self._lock:
            if item.accepted:
                name = os.path.join(self.folder, f"{item.seq:06d}.eml")
                with open(name + ".tmp", "wb") as f:
                    f.write(item.data)
                os.rename(name + ".tmp", name)
                entry["file"] = name
            with open(self.journal, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=True) + "\n")


def _raise_stop(signum, frame):
    raise _Stop()


def main(argv):
    args = _parse(argv)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _raise_stop)
    dovecot = smtp = None
    workdir = None
    try:
        info = {"pid": os.getpid(), "host": "127.0.0.1"}
        if args.dovecot:
            dovecot = Dovecot(_pairs(args.dovecot, "--dovecot"), start_timeout=args.start_timeout,
                              port=args.pop3_port)
            dovecot.start()
            info.update(pop3_port=dovecot.port, maildir_root=os.path.join(dovecot.root, "mail"),
                        dovecot_log=dovecot.log_path)
        if args.smtp:
            workdir = make_private_dir("ruv-smtp.")
            journal = _Journal(workdir)
            smtp = SmtpServer(
                deliver_to=dovecot if args.deliver else None,
                auth=_pairs(args.smtp_auth, "--smtp-auth") or None,
                auth_required=args.auth_required,
                refusals=[Refusal.parse(r) for r in args.refuse],
                max_recipients=args.max_recipients,
                on_message=journal.message, on_command=journal.command,
                start_timeout=args.start_timeout, tls=args.starttls,
                tls_names=args.tls_names, tls_dir=workdir, port=args.smtp_port)
            smtp.start()
            info.update(smtp_port=smtp.port, smtp_dir=workdir, smtp_journal=journal.journal,
                        smtp_commands=journal.commands)
            if smtp.cert_file is not None:
                info.update(smtp_cert=smtp.cert_file)
        sys.stdout.write(json.dumps(info, ensure_ascii=True) + "\n")
        sys.stdout.flush()
        while True:
            try:
                if not os.read(0, 4096):
                    break
            except OSError:  # no stdin at all counts as closed
                break
        return 0
    except _Stop:
        return 0
    except (Exception, SystemExit) as e:
        if isinstance(e, SystemExit) and not isinstance(e.code, str):
            raise
        text = str(e.code if isinstance(e, SystemExit) else e)
        print(text, file=sys.stderr)
        sys.stdout.write(json.dumps({"error": text}, ensure_ascii=True) + "\n")
        sys.stdout.flush()
        return 1
    finally:
        # A second signal must not cut the clean-up short.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if smtp is not None:
            smtp.stop()
        if dovecot is not None:
            dovecot.stop()
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
