"""demo - the main job of the system, once round, on loopback: what scripts/demo runs.

    /usr/bin/python3 tools/demo/demo.py --build BUILD_DIR [--remove] [--root NEW_DIR]

Starts a private Dovecot (user alice) and the SMTP test server, puts two mails in alice's
mailbox (one from a sender her address database knows, one from a stranger), prepares a
private set of folders (RUV_* variables) with the layer installed and alice's account, and
then runs fetchmail under ruv-run as alice's mail program, session after session, showing
what the program gets, what is held, the challenge the stranger receives (its passcode
picture saved as PNG), the stranger's reply and the release of the held mail. A second act
adds alice's laptop (its own folders and computer name): she writes to a new friend from
her desk, the desk's next run mails a sync point to her own address, and the laptop's run
installs it, so the friend's answer reaches the laptop without a challenge.

Everything lives in one temporary folder, printed at the end; it is kept for a look (logs,
the picture, the mail fetchmail delivered) unless --remove is given; --root names a new
folder to use instead (the peer test looks into it afterwards). Needs no root and no
earlier state. Exit 0 when every step did what it should, 1 otherwise (the failing step is
named on standard error).
"""

import argparse
import email
import email.policy
import email.utils
import getpass
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import textwrap
import time

sys.dont_write_bytecode = True
_source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_source, "tests"))

from peers.dovecot import Dovecot  # noqa: E402
from peers.smtpd import SmtpServer  # noqa: E402

USER = "alice"
ADDRESS = "alice@example.test"
DISPLAY = "Alice Example"
ACCOUNT = "Alice"
FRIEND = "carol@friends.test"     # in alice's address database
STRANGER = "bob@outside.test"     # not
NEW_FRIEND = "dave@friends.test"  # alice writes to him from her desk computer
DESK = "ALICE-DESK"               # the two computers' names (RUV_COMPUTER_NAME)
LAPTOP = "ALICE-LAPTOP"
PASSCODE = "Tulip47"
# Bounds on how long one step may take.
FETCH_SECONDS = 40
RUN_SECONDS = 30


class DemoError(Exception):
    pass


def check(condition, what):
    if not condition:
        raise DemoError(what)


def say(text=""):
    print(text, flush=True)


def indent(text, prefix="    ", width=92):
    """text with every line indented and long lines wrapped."""
    out = []
    for line in text.rstrip("\n").split("\n"):
        out.append(textwrap.fill(line, width, initial_indent=prefix, subsequent_indent=prefix)
                   if line.strip() else "")
    return "\n".join(out)


class Demo:
    def __init__(self, build, root, computer):
        self.build = os.path.abspath(build)
        self.computer = computer
        self.root = root
        self.home = os.path.join(root, "home")
        self.inbox = os.path.join(root, "delivered")  # one file per message fetchmail got
        self.sessions = 0
        for sub in ("data", "hive", "hklm", "run", "program", "catalog", "home", "delivered"):
            os.mkdir(os.path.join(root, sub), 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("LD_PRELOAD", "FETCHMAILHOME")}
        self.env.update({
            "RUV_DATA_DIR": os.path.join(root, "data"),
            "RUV_HIVE_DIR": os.path.join(root, "hive"),
            "RUV_HKLM_DIR": os.path.join(root, "hklm"),
            "RUV_RUNTIME_DIR": os.path.join(root, "run"),
            "RUV_PROGRAM_DIR": os.path.join(root, "program"),
            "RUV_CATALOG_DIR": os.path.join(root, "catalog"),
            "RUV_COMPUTER_NAME": computer,
            "HOME": self.home,
            "MAILRC": "/dev/null",
        })
        for program in ("bin/ruv-run", "bin/ruv-demo", "lib/libRuvLSP.so", "lib/libRuvRun.so",
                        "lib/libLayerSetup.so", "lib/libws2front.so",
                        "lib/veltrane-mailvane/RuvProc"):
            check(os.path.exists(os.path.join(self.build, program)),
                  f"{program} is not built in {self.build}")

    # -- helpers ----------------------------------------------------------

    def tool(self, *args, stdin=None, ok=(0,)):
        """Runs ruv-demo with the private folders; its completed process."""
        p = subprocess.run([os.path.join(self.build, "bin/ruv-demo"), *args], env=self.env,
                           input=stdin, capture_output=True, text=True, timeout=RUN_SECONDS + 10)
        check(p.returncode in ok, f"ruv-demo {args[0]} failed ({p.returncode}): "
              f"{p.stderr.strip()}")
        return p

    def wait_for_run(self):
        self.tool("wait-idle", "--account", ACCOUNT, "--seconds", str(RUN_SECONDS))

    def held(self):
        out = self.tool("held", "--account", ACCOUNT).stdout
        # The record keeps the subject as the header holds it, leading blank included.
        return [tuple(field.strip() for field in line.split("\t", 1))
                for line in out.splitlines() if line]

    def approved(self, address):
        return self.tool("approved", "--account", ACCOUNT, address, ok=(0, 1)).returncode == 0

    def delivered(self):
        """The messages fetchmail handed to its delivery program so far, oldest first."""
        names = sorted(os.listdir(self.inbox),
                       key=lambda n: os.stat(os.path.join(self.inbox, n)).st_mtime_ns)
        out = []
        for name in names:
            with open(os.path.join(self.inbox, name), "rb") as f:
                out.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return out

    def fetch(self, port, password):
        """One fetchmail session under ruv-run; (new messages, fetchmail's log)."""
        self.sessions += 1
        rc = os.path.join(self.home, ".fetchmailrc")
        with open(os.open(rc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f'set no syslog\n'
                    f'poll 127.0.0.1 service {port} protocol pop3 auth password\n'
                    f'  user "{USER}" password "{password}" is "{getpass.getuser()}" here\n'
                    f'  sslproto "" mda "/bin/sh -c \'cat > $(mktemp {self.inbox}/msg.XXXXXX)\'"\n')
        before = len(os.listdir(self.inbox))
        log = os.path.join(self.root, f"fetchmail-{self.sessions}.log")
        with open(log, "wb") as out:
            p = subprocess.run([os.path.join(self.build, "bin/ruv-run"), "fetchmail", "-v",
                                "--pidfile", os.path.join(self.home, "fetchmail.pid")],
                               env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, timeout=FETCH_SECONDS)
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # 0: mail delivered, 1: no mail; anything else is a failure.
        check(p.returncode in (0, 1),
              f"fetchmail session {self.sessions} failed (exit {p.returncode}); see {log}")
        check("POP3< +OK Logged in." in text,
              f"session {self.sessions}: the login did not reach Dovecot; see {log}")
        check("POP3< +OK Mailvane" in text,
              f"session {self.sessions}: the virtual POP3 server did not answer; see {log}")
        got = self.delivered()[before:]
        check((p.returncode == 0) == bool(got),
              f"session {self.sessions}: fetchmail's exit {p.returncode} does not match "
              f"{len(got)} delivered message(s); see {log}")
        return got, text

    def write(self, port, to, subject, body):
        """alice's mail program (s-nail under ruv-run) sends a mail from her address."""
        p = subprocess.run([os.path.join(self.build, "bin/ruv-run"), "s-nail", "-:/",
                            "-Sv15-compat", f"-Smta=smtp://127.0.0.1:{port}", f"-Sfrom={ADDRESS}",
                            "-Ssmtp-auth=none", "-Sttycharset=utf-8", "-s", subject, to],
                           env=self.env, input=body, capture_output=True, text=True,
                           timeout=FETCH_SECONDS)
        check(p.returncode == 0, f"s-nail failed ({p.returncode}): {p.stderr.strip()}")

    def session(self, port, password, why):
        say(f"\n-- fetchmail session {self.sessions + 1}: {why}")
        got, _ = self.fetch(port, password)
        if self.sessions == 1:
            say("   fetchmail's login (USER, PASS) went through to Dovecot; everything after it")
            say("   (STAT, UIDL, TOP, DELE, QUIT) was answered by Mailvane's virtual POP3 server")
            say("   from its cache of approved mail, which is empty before the first run")
        for m in got:
            say(f"   the mail program received: from {m['From']}, \"{m['Subject']}\"")
        if not got:
            say("   the mail program received nothing")
        self.wait_for_run()
        say("   closing the connection started a filtering run (RuvProc), which has ended")
        return got

    def show_held(self):
        held = self.held()
        if held:
            say("   held in the quarantine:")
            for sender, subject in held:
                say(f"     {sender}  \"{subject}\"")
        else:
            say("   nothing is held in the quarantine")
        return held


def sample(sender, name, subject, body):
    return (f"From: {name} <{sender}>\r\nTo: {DISPLAY} <{ADDRESS}>\r\nSubject: {subject}\r\n"
            f"Date: {email.utils.formatdate(localtime=True)}\r\n"
            f"Message-ID: {email.utils.make_msgid(domain=sender.split('@')[1])}\r\n"
            f"\r\n{body}\r\n").encode()


def settled_count(pop):
    """The messages in alice's maildir, once two readings agree (Dovecot may still be
    moving files for a connection that just ended)."""
    last = len(pop.messages(USER))
    for _ in range(40):
        time.sleep(0.025)
        now = len(pop.messages(USER))
        if now == last:
            return now
        last = now
    return last


def engine_mail(smtp):
    """What the SMTP server accepted from the system (not the stranger's own reply)."""
    return [r for r in smtp.envelopes if r.mail_from != STRANGER]


def challenge_parts(raw):
    """(message, plain text, GIF bytes or None) of a challenge as the SMTP server got it."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    text, gif = "", None
    for part in msg.walk():
        kind = part.get_content_type()
        if kind == "text/plain" and not text:
            text = part.get_content()
        elif kind == "image/gif" and gif is None:
            gif = part.get_payload(decode=True)
    return msg, text, gif


def save_png(gif, path):
    import io
    try:
        from PIL import Image
    except ImportError:
        raise DemoError("python3-pil is missing (scripts/setup installs it)")
    with Image.open(io.BytesIO(gif)) as picture:
        check(picture.format == "GIF", "the passcode picture is not a GIF")
        picture.convert("RGB").save(path, "PNG")
        return picture.size


def run(demo):
    password = "alice-Pw-7"
    say("Veltrane Mailvane demo: alice reads her mail with fetchmail; the system sits under it.")
    with Dovecot({USER: password}) as pop, SmtpServer(deliver_to=pop) as smtp:
        say(f"\nTest servers on loopback: Dovecot POP3 127.0.0.1:{pop.port} (user {USER}),")
        say(f"SMTP 127.0.0.1:{smtp.port} (mail to {ADDRESS} goes into her Dovecot mailbox).")
        pop.add_message(USER, sample(FRIEND, "Carol", "Lunch on Friday?",
                                     "Hi Alice,\r\nlunch on Friday at noon?\r\nCarol"))
        pop.add_message(USER, sample(STRANGER, "Bob", "Hello from Bob",
                                     "Hi Alice,\r\nwe met at the conference.\r\nBob"))
        say(f"alice's mailbox holds 2 mails: from {FRIEND} (a known sender) and from")
        say(f"{STRANGER} (unknown).")

        demo.tool("prepare", "--account", ACCOUNT, "--user", USER, "--address", ADDRESS,
                  "--name", DISPLAY, "--pop3-port", str(pop.port), "--smtp-port", str(smtp.port),
                  "--known", FRIEND, stdin=PASSCODE + "\n")
        say(f"\nPrepared in {demo.root}:")
        say("   the layer libRuvLSP.so installed over TCP/IPv4 in a private catalogue;")
        say(f"   alice's account: POP3 127.0.0.1:{pop.port} (the port listed as a POP3 port),")
        say(f"   challenges sent through SMTP 127.0.0.1:{smtp.port};")
        say(f"   her address database: protection on, passcode \"{PASSCODE}\" sent as a "
            f"picture,")
        say(f"   {FRIEND} approved.")

        demo.session(pop.port, password, "alice checks her mail for the first time")
        say("   the run downloaded both mails: Carol's is approved (known sender), Bob's is held")
        say("   and Bob was mailed a challenge")
        held = demo.show_held()
        check(held == [(STRANGER, "Hello from Bob")],
              f"expected Bob's mail alone held, the quarantine holds {held}")
        got = demo.session(pop.port, password, "approved mail is now served from the cache")
        check([m["Subject"] for m in got] == ["Lunch on Friday?"],
              f"expected Carol's mail, the program got {[m['Subject'] for m in got]}")
        check(demo.held() == held, "the quarantine changed without cause")

        # The challenge.
        sent = engine_mail(smtp)
        check(len(sent) == 1 and sent[0].rcpt_tos == [STRANGER],
              f"expected one challenge to {STRANGER}, the SMTP server got "
              f"{[r.rcpt_tos for r in sent]}")
        msg, text, gif = challenge_parts(sent[0].data)
        say(f"\nThe challenge {STRANGER} received (SMTP server's copy):")
        for name in ("From", "To", "Subject", "X-Veltrane-MailvaneRFA", "Auto-Submitted"):
            say(f"    {name}: {msg[name]}")
        check(msg["X-Veltrane-MailvaneRFA"] is not None, "the challenge has no marker header")
        check(text.strip(), "the challenge has no text part")
        say()
        say(indent(text.strip().replace("\r\n", "\n")))
        check(gif is not None, "the challenge carries no passcode picture")
        png = os.path.join(demo.root, "passcode.png")
        width, height = save_png(gif, png)
        say(f"\nIts passcode picture ({width}x{height} GIF) saved as PNG: {png}")

        # The reply, as the challenge asks: Reply, the passcode in the body, Send.
        quoted = "\n".join("> " + line for line in text.strip().splitlines())
        reply = (f"From: Bob <{STRANGER}>\r\nTo: {msg['From']}\r\nSubject: Re: {msg['Subject']}"
                 f"\r\nDate: {email.utils.formatdate(localtime=True)}\r\n"
                 f"In-Reply-To: {msg['Message-ID']}\r\n\r\n"
                 f"Hi Alice, the passcode is {PASSCODE}\r\n\r\n" +
                 quoted.replace("\n", "\r\n") + "\r\n")
        with smtplib.SMTP("127.0.0.1", smtp.port, timeout=10) as s:
            refused = s.sendmail(STRANGER, [ADDRESS], reply.encode())
        check(not refused, f"the SMTP server refused the reply: {refused}")
        say(f"\n{STRANGER} replies \"Hi Alice, the passcode is {PASSCODE}\", quoting the "
            f"challenge,")
        say(f"subject \"Re: {msg['Subject']}\"; the SMTP server delivers it to alice.")

        got = demo.session(pop.port, password,
                           "the reply is on the server, not yet read by any run")
        check(not got, f"nothing new was due, the program got {[m['Subject'] for m in got]}")
        check(demo.approved(STRANGER), f"{STRANGER} was not approved by the reply")
        say(f"   the run found the passcode in the reply: {STRANGER} is now an approved sender,")
        say("   his held mail is released, and the reply itself was deleted on the server")
        check(not demo.show_held(), "mail is still held after the right reply")
        check(len(engine_mail(smtp)) == 1, "a right reply must earn no further mail")

        got = demo.session(pop.port, password, "the released mail reaches the program")
        check([m["Subject"] for m in got] == ["Hello from Bob"],
              f"expected Bob's mail, the program got {[m['Subject'] for m in got]}")
        check(settled_count(pop) == 0,
              "alice's mailbox on the server should be empty: every mail the program took, and "
              "the reply, are deleted there by the runs")
        say("   alice's mailbox on the server is empty: the runs deleted there what the program")
        say("   took and the reply")

        second_act(demo, pop, smtp, password)

    say("\nThe test servers are stopped; no filtering run is left running.")


def second_act(desk, pop, smtp, password):
    say("\n== Second act: alice also reads her mail on her laptop; the two computers are kept")
    say("   alike by mail. Each has its own folders and name; both poll the same mailbox.")
    os.mkdir(os.path.join(desk.root, "laptop"), 0o700)
    laptop = Demo(desk.build, os.path.join(desk.root, "laptop"), LAPTOP)
    laptop.tool("prepare", "--account", ACCOUNT, "--user", USER, "--address", ADDRESS,
                "--name", DISPLAY, "--pop3-port", str(pop.port), "--smtp-port", str(smtp.port),
                "--known", FRIEND, stdin=PASSCODE + "\n")
    desk.tool("sync-on", "--account", ACCOUNT, "--period", "4")
    laptop.tool("sync-on", "--account", ACCOUNT, "--period", "0")
    say(f"   the desk computer is {DESK} (its folders above), the laptop {LAPTOP}")
    say(f"   (in {laptop.root}); synchronisation is on for alice's account on both; the")
    say("   desk's schedule sends a sync point at its next run, the laptop's never sends")

    say(f"\n-- on the desk, alice writes to {NEW_FRIEND} with s-nail (under ruv-run)")
    desk.write(smtp.port, NEW_FRIEND, "Dinner on Saturday?", "Dinner at eight?\n")
    check(desk.approved(NEW_FRIEND), f"the desk did not approve {NEW_FRIEND}")
    check(not laptop.approved(NEW_FRIEND), f"the laptop knows {NEW_FRIEND} already")
    say(f"   the SMTP watch approved {NEW_FRIEND} in the desk's address database; the laptop")
    say("   does not know him")

    before = len(smtp.envelopes)
    desk.session(pop.port, password, "the desk checks mail; its run is due to synchronise")
    mailed = smtp.envelopes[before:]
    check(len(mailed) == 1 and mailed[0].rcpt_tos == [ADDRESS],
          f"expected one sync mail to {ADDRESS}, the SMTP server got "
          f"{[r.rcpt_tos for r in mailed]}")
    sync = email.message_from_bytes(mailed[0].data, policy=email.policy.default)
    check(str(sync["Subject"]).startswith("Mailvane Synchronization - ("),
          f"the desk's mail is not a sync mail: {sync['Subject']}")
    say("   the run mailed a sync point to alice's own address:")
    for name in ("From", "To", "Subject", "X-RUV-Syncronization"):
        say(f"    {name}: {sync[name]}")

    pop.add_message(USER, sample(NEW_FRIEND, "Dave", "Re: Dinner on Saturday?",
                                 "Hi Alice,\r\neight is fine.\r\nDave"))
    say(f"\n{NEW_FRIEND} answers; his mail waits on the server beside the sync mail.")
    before = len(smtp.envelopes)
    laptop.session(pop.port, password, "the laptop checks mail for the first time")
    check(laptop.approved(NEW_FRIEND), f"the laptop did not take {NEW_FRIEND} from the sync point")
    check(len(smtp.envelopes) == before, "the laptop mailed someone (a challenge?)")
    say("   the laptop's run found the sync point, checked its signature and merged it:")
    say(f"   {NEW_FRIEND} is approved there too, so his mail passed without a challenge")
    state = laptop.tool("sync-state", "--account", ACCOUNT, "--computer", DESK).stdout
    say(indent(state.strip(), "     "))
    got = laptop.session(pop.port, password, "Dave's mail reaches the laptop's program")
    check([m["Subject"] for m in got] == ["Re: Dinner on Saturday?"],
          f"expected Dave's mail on the laptop, the program got {[m['Subject'] for m in got]}")
    check(not laptop.show_held(), "the laptop holds mail")
    say("   the sync mail itself stays in the mailbox (a webmail shows it); the runs keep the")
    say("   newest six there and delete older ones")


def main(argv):
    p = argparse.ArgumentParser(description="The system's main job on loopback.")
    p.add_argument("--build", required=True, help="the build folder (e.g. build-release)")
    p.add_argument("--remove", action="store_true", help="remove the temporary folder at the end")
    p.add_argument("--root", help="work in this new folder instead of a temporary one")
    args = p.parse_args(argv)
    if args.root:
        root = os.path.abspath(args.root)
        try:
            os.mkdir(root, 0o700)
        except OSError as e:
            print(f"demo: cannot make {root}: {e}", file=sys.stderr)
            return 1
    else:
        root = tempfile.mkdtemp(prefix="ruv-demo.")
        os.chmod(root, 0o700)
    started = time.monotonic()
    try:
        run(Demo(args.build, root, DESK))
    except Exception as e:  # every failure ends the demo the same way: loudly
        what = str(e) if isinstance(e, DemoError) else f"{type(e).__name__}: {e}"
        print(f"\ndemo FAILED: {what}", file=sys.stderr)
        if any(files for _, _, files in os.walk(root)):
            print(f"everything is kept in {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)  # it failed before writing anything
        return 1
    if args.remove:
        shutil.rmtree(root, ignore_errors=True)
        say(f"Done in {time.monotonic() - started:.1f} s; the temporary folder was removed.")
    else:
        say(f"Done in {time.monotonic() - started:.1f} s. The temporary folder is kept for a look:")
        say(f"   {root}")
        say("   (fetchmail-N.log: each session's POP3 dialogue; delivered/: the mail fetchmail")
        say("   handed on; passcode.png; data/: the system's files and its log Mailvane.log)")
        say(f"   Remove it with: rm -r {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
