"""session_clients - the mail session driven by real mail programs through the test relay.

    RUV_RELAY=<build>/bin/engine_relay /usr/bin/python3 session_clients.py [-v] pop3|smtp

The relay (tests/engine/session/relay) calls the session's hooks where the provider will, and its
stand-in filtering run fills the cache when a session that logged in through the server
closes. Each test gets its own data folders (RUV_* variables), relay and Dovecot user;
one Dovecot (pop3) or SMTP server (smtp) serves the whole class.
"""

import base64
import json
import os
import poplib
import queue
import select
import shutil
import signal
import smtplib
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, TESTS)

from peers.dovecot import Dovecot  # noqa: E402
from peers.smtpd import SmtpServer  # noqa: E402

RELAY = os.environ.get("RUV_RELAY", "")
TIMEOUT = 20
USERS = {f"u{i}": f"pw-u{i}-Zk3!" for i in range(1, 14)}

LOCAL_USER = b"+OK Mailvane POP3 User requires password."
LOCAL_PASS = b"+OK Mailvane POP3 User successfully logged on."
QUIT = b"+OK Mailvane POP3 User logged off."


def message(subject, body_lines):
    head = (f"From: Sender <sender@example.org>\r\nTo: user@example.test\r\n"
            f"Subject: {subject}\r\nMessage-ID: <{subject}@example.org>\r\n\r\n").encode()
    return head + b"".join(line + b"\r\n" for line in body_lines)


def big_body(size):
    lines, total, i = [], 0, 0
    while total < size:
        line = (b".dot line %d" % i) if i % 7 == 0 else (b"x" * 70 + b" %d" % i)
        lines.append(line)
        total += len(line) + 2
        i += 1
    return lines


MESSAGES = [
    message("dots", [b"hello", b".leading dot", b"..two dots", b"."]),
    message("empty", []),
    message("medium", big_body(70000)),
    message("large", big_body(5 << 20)),
]


def pop_bytes(lines):
    """A message as poplib returns it (dot-stuffing undone), back to its bytes."""
    return b"".join(line + b"\r\n" for line in lines)


class Folders:
    """Private data, hive, runtime and program folders, and a home without mail settings."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ruv-session-")
        self.env = dict(os.environ)
        for var, sub in (("RUV_DATA_DIR", "data"), ("RUV_HIVE_DIR", "hive"),
                         ("RUV_HKLM_DIR", "hklm"), ("RUV_RUNTIME_DIR", "run"),
                         ("RUV_PROGRAM_DIR", "program"), ("HOME", "home")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env["MAILRC"] = "/dev/null"
        self.env.pop("LD_PRELOAD", None)

    def data(self, *names):
        return os.path.join(self.env["RUV_DATA_DIR"], *names)

    def logs(self):
        text = b""
        for name in os.listdir(self.data()):
            if ".log" in name:
                with open(self.data(name), "rb") as f:
                    text += f.read()
        return text

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"


class Relay:
    """engine_relay serve, with its run notices collected from its output."""

    def __init__(self, folders, pop3=None, smtp=None, *extra, env=None):
        # The debug mode logs every command and receive: the secrets check sees them all.
        args = [RELAY, "serve", "--refused-close-delay-ms", "0", "--debug"]
        if pop3:
            args += ["--pop3", str(pop3)]
        if smtp:
            args += ["--smtp", str(smtp)]
        args += list(extra)
        self.proc = subprocess.Popen(args, env=env or folders.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            self.kill()
            raise RuntimeError("the relay did not start")
        self.ports = json.loads(self.proc.stdout.readline())
        self.notices = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.notices.put(line.strip())

    @property
    def pop3(self):
        return self.ports["pop3"]

    @property
    def smtp(self):
        return self.ports["smtp"]

    def wait_notice(self, kind, timeout=60):
        """The next notice; it must be of the kind given. Returns its last word."""
        notice = self.notices.get(timeout=timeout)
        if not notice.startswith(kind + " "):
            raise AssertionError(f"expected {kind}, got {notice!r}")
        return notice.split()[-1]

    def wait_run(self, timeout=60):
        return int(self.wait_notice("run-end", timeout))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.kill()
        self._reader.join(5)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def add_account(folders, name, user, email=None, password=None, *flags, server="127.0.0.1"):
    args = [RELAY, "account", "--name", name, "--user", user, "--server", server,
            "--email", email or f"{user}@example.test"]
    if password:
        args += ["--password", password]
    subprocess.run(args + list(flags), env=folders.env, check=True, timeout=TIMEOUT)


def busy(folders, name):
    return subprocess.run([RELAY, "busy", name], env=folders.env, timeout=TIMEOUT).returncode == 0


def wait_until(test, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    return test()


class SessionCase(unittest.TestCase):
    """Folders per test; secrets checked in every log at the end."""

    def setUp(self):
        self.folders = Folders()
        self.addCleanup(self.folders.cleanup)
        self.relays = []
        self.secrets = []

    def tearDown(self):
        for relay in self.relays:
            killed = relay.proc.poll() is not None
            code = relay.stop()
            if not killed:
                self.assertEqual(code, 0, "the relay did not end cleanly")
        logs = self.folders.logs()
        self.assertIn(b"processSendBuffer", logs)
        for secret in self.secrets:
            for form in (secret.encode(), base64.b64encode(secret.encode())):
                self.assertNotIn(form, logs, f"{form!r} in a log")

    def relay(self, *args, **kwargs):
        r = Relay(self.folders, *args, **kwargs)
        self.relays.append(r)
        return r


class Pop3Clients(SessionCase):
    @classmethod
    def setUpClass(cls):
        cls.dovecot = Dovecot(USERS)
        cls.dovecot.start()

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()

    def prepare(self, user, messages=MESSAGES, name=None):
        """An account for user with these messages on the server."""
        self.user, self.password, self.name = user, USERS[user], name or f"acct-{user}"
        self.secrets.append(self.password)
        for raw in messages:
            self.dovecot.add_message(user, raw)
        add_account(self.folders, self.name, user)

    def pop(self, relay, password=None):
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        box.user(self.user)
        box.pass_(password or self.password)
        return box

    def first_session(self, relay, expect=len(MESSAGES)):
        """The first session: forwarded to the server, nothing cached yet; its close
        starts the run that caches the messages."""
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), b"+OK")  # Dovecot's own reply
        self.assertEqual(box.pass_(self.password), b"+OK Logged in.")
        self.assertEqual(box._shortcmd("STAT"), b"+OK 0 0")
        self.assertEqual(box.list(), (b"+OK Mailvane virtual LIST follows",
                                      [b"0 messages (0 octets)"], 23))
        self.assertEqual(box.quit(), QUIT)
        self.assertEqual(relay.wait_run(), expect)

    def test_two_sessions_with_poplib(self):
        self.prepare("u1")
        relay = self.relay(self.dovecot.port)
        self.first_session(relay)
        # The server no longer has them: what follows comes from the cache alone.
        for path in self.dovecot.message_paths(self.user):
            os.unlink(path)
        box = self.pop(relay)
        count, total = box.stat()
        self.assertEqual(count, len(MESSAGES))
        resp, listing, _ = box.list()
        self.assertEqual(resp, b"+OK Mailvane virtual LIST follows")
        sizes = {int(n): int(s) for n, s in (line.split() for line in listing)}
        self.assertEqual(total, sum(sizes.values()))
        resp, uidls, _ = box.uidl()
        self.assertEqual(resp, b"+OK Mailvane virtual UIDL follows")
        self.assertEqual(len(uidls), len(MESSAGES))
        self.assertEqual(box._shortcmd("LIST 2"), b"+OK 2 %d" % sizes[2])
        got = set()
        for n in sizes:
            resp, lines, _ = box.retr(n)
            self.assertTrue(resp.startswith(b"+OK"))
            got.add(pop_bytes(lines))
        self.assertEqual(got, set(MESSAGES))
        resp, lines, _ = box.top(1, 0)
        self.assertEqual(resp, b"+OK Mailvane virtual TOP follows")
        self.assertIn(b"", lines)
        self.assertEqual(lines[-1], b"")  # the header block and its empty line only
        self.assertEqual(box.capa(), {"TOP": [], "USER": [], "UIDL": [],
                                      "IMPLEMENTATION": ["nurvo"]})
        for bad in (b"RETR 0", b"RETR 99", b"LIST -1", b"DELE 99999999999", b"TOP 1"):
            with self.assertRaises(poplib.error_proto) as e:
                box._shortcmd(bad.decode())
            self.assertEqual(e.exception.args[0], b"-ERR Invalid message number.")
        self.assertEqual(box.noop(), b"+OK Mailvane POP3 still here.")
        self.assertEqual(box.quit(), QUIT)
        self.assertEqual(relay.wait_run(), 0)  # the server is empty now

    def test_every_receive_size_and_peeking(self):
        small = [message("a", [b".x", b"y"]), message("b", big_body(20000))]
        self.prepare("u2", small)
        first = self.relay(self.dovecot.port)
        self.first_session(first, len(small))
        first.stop()
        # A receive of one byte on the short message; the others on both.
        for args, numbers in ((("--recv-size", "1", "--peek"), (1,)),
                              (("--recv-size", "7", "--peek"), (1, 2)),
                              (("--recv-size", "8193", "--peek"), (1, 2)),
                              (("--recv-size", "100000"), (1, 2))):
            relay = self.relay(self.dovecot.port, None, *args)
            box = self.pop(relay)
            for n in numbers:
                self.assertEqual(pop_bytes(box.retr(n)[1]), small[n - 1], args)
            self.assertEqual(box.quit(), QUIT)
            relay.wait_run()
            relay.stop()

    def fetchmail(self, relay, keep):
        out = os.path.join(self.folders.root, "delivered")
        rc = os.path.join(self.folders.root, "fetchmailrc")
        with open(rc, "w") as f:
            f.write(f'set no syslog\npoll 127.0.0.1 service {relay.pop3} protocol pop3 '
                    f'auth password user "{self.user}" password "{self.password}" '
                    f'is "{os.environ.get("USER", "root")}" here {"keep" if keep else "nokeep"} sslproto "" '
                    f'mda "/bin/sh -c \'cat >> {out}; echo ===== >> {out}\'"\n')
        os.chmod(rc, 0o600)
        env = dict(self.folders.env, FETCHMAILHOME=self.folders.root)
        r = subprocess.run(["fetchmail", "-f", rc, "-v", "--pidfile",
                            os.path.join(self.folders.root, "fetchmail.pid")],
                           env=env, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr, out

    def test_fetchmail_user_pass(self):
        msgs = MESSAGES[:3]
        self.prepare("u3", msgs)
        relay = self.relay(self.dovecot.port)
        code, log, _ = self.fetchmail(relay, keep=True)
        self.assertEqual(code, 1, log)  # no mail yet: the first session is forwarded
        self.assertIn("POP3< +OK Logged in.", log)
        self.assertEqual(relay.wait_run(), len(msgs))
        # Wait for the next run to end before each session, so each is forwarded.
        code, log, out = self.fetchmail(relay, keep=False)
        self.assertEqual(code, 0, log)
        self.assertIn("POP3< +OK Mailvane virtual UIDL follows", log)
        self.assertIn("POP3< +OK Mailvane file deleted", log)
        self.assertIn("POP3< +OK Mailvane POP3 User logged off.", log)
        with open(out, "rb") as f:
            delivered = f.read().split(b"=====\n")[:-1]
        self.assertEqual(len(delivered), len(msgs))
        for raw in msgs:
            want = raw.replace(b"\r\n", b"\n")
            self.assertTrue(any(d.endswith(want) for d in delivered), raw[:80])
        # The deletions reach the server through the delete queue and the next run.
        self.assertEqual(relay.wait_run(), 0)
        self.assertEqual(self.dovecot.messages(self.user), [])
        code, log, _ = self.fetchmail(relay, keep=True)
        self.assertEqual(code, 1, log)
        relay.wait_run()

    def test_snail_pop3(self):
        msgs = [message("snail", [b"hello from the cache", b".dot"])]
        self.prepare("u4", msgs)
        relay = self.relay(self.dovecot.port)

        def snail():
            r = subprocess.run(
                ["s-nail", "-#", "-:/", "-Sv15-compat", f"-Spassword={self.password}",
                 "-Spop3-no-apop", "-Shold", "-f", f"pop3://{self.user}@127.0.0.1:{relay.pop3}"],
                input="print 1\nquit\n", env=self.folders.env, capture_output=True, text=True,
                timeout=60)
            return r.stdout + r.stderr

        self.assertIn("No applicable messages", snail())
        self.assertEqual(relay.wait_run(), 1)
        shown = snail()
        self.assertIn("Subject: snail", shown)
        self.assertIn("hello from the cache\n.dot", shown)
        relay.wait_run()

    def test_two_clients_of_one_account_at_once(self):
        self.prepare("u5", MESSAGES[:1])
        relay = self.relay(self.dovecot.port)
        self.first_session(relay, 1)
        first = self.pop(relay)  # forwarded: holds the account until it closes
        second = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(second.user(self.user), LOCAL_USER)
        self.assertEqual(second.pass_(self.password), LOCAL_PASS)
        self.assertEqual(second.stat(), first.stat())
        self.assertEqual(second.retr(1)[1], first.retr(1)[1])
        self.assertEqual(second.quit(), QUIT)
        self.assertEqual(first.quit(), QUIT)
        self.assertEqual(relay.wait_run(), 1)  # one run: the local session starts none
        with self.assertRaises(queue.Empty):
            relay.notices.get(timeout=0.5)

    def test_local_path_while_a_run_holds_the_account(self):
        self.prepare("u6", MESSAGES[:2])
        relay = self.relay(self.dovecot.port, None, "--run-hold-ms", "2000")
        box = self.pop(relay)
        box.quit()
        self.assertEqual(relay.wait_notice("run-held"), "2")
        late = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(late.user(self.user), LOCAL_USER)
        with self.assertRaises(poplib.error_proto) as e:
            late.pass_("not-" + self.password)
        self.assertEqual(e.exception.args[0], b"-ERR Mailvane POP3 Invalid password.")
        late.close()
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), LOCAL_USER)
        self.assertEqual(box.pass_(self.password), LOCAL_PASS)
        self.assertEqual(box.stat()[0], 2)
        self.assertEqual(box.quit(), QUIT)
        self.assertEqual(relay.wait_run(), 2)
        with self.assertRaises(queue.Empty):
            relay.notices.get(timeout=0.5)

    def test_wrong_password_leaves_nothing_held(self):
        self.prepare("u7", [])
        relay = self.relay(self.dovecot.port)
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        box.user(self.user)
        with self.assertRaises(poplib.error_proto):
            box.pass_("wrong-" + self.password)
        self.secrets.append("wrong-" + self.password)
        self.assertFalse(busy(self.folders, f"{self.name}.pop3.pxy"))
        self.assertFalse(busy(self.folders, f"{self.name}.pop3.thd"))
        with self.assertRaises(poplib.error_proto):
            box.stat()
        box.close()
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), b"+OK")
        self.assertEqual(box.pass_(self.password), b"+OK Logged in.")
        box.quit()
        self.assertEqual(relay.wait_run(), 0)

    def test_unknown_user_and_pass_after_it(self):
        self.prepare("u8", [])
        relay = self.relay(self.dovecot.port)
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        with self.assertRaises(poplib.error_proto) as e:
            box.user("nobody-here")
        self.assertEqual(e.exception.args[0], b"-ERR Mailvane POP3 User Invalid.")
        with self.assertRaises(poplib.error_proto) as e:
            box.pass_(self.password)
        self.assertEqual(e.exception.args[0], b"-ERR Mailvane POP3 User Invalid.")
        self.assertEqual(box.quit(), QUIT)

    def test_client_killed_mid_session(self):
        self.prepare("u9", MESSAGES[:1])
        relay = self.relay(self.dovecot.port)
        script = ("import poplib,sys,time\n"
                  f"b=poplib.POP3('127.0.0.1',{relay.pop3},timeout=20)\n"
                  f"b.user('{self.user}')\n"
                  "if len(sys.argv)>1: b.pass_(sys.argv[1])\n"
                  "print('in',flush=True)\ntime.sleep(60)\n")
        for login in (False, True):
            args = [sys.executable, "-c", script] + ([self.password] if login else [])
            client = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
            self.assertEqual(client.stdout.readline().strip(), "in")
            self.assertTrue(busy(self.folders, f"{self.name}.pop3.pxy"))
            client.send_signal(signal.SIGKILL)
            client.wait(10)
            client.stdout.close()
            if login:
                self.assertEqual(relay.wait_run(), 1)  # the account was handed to a run
            self.assertTrue(wait_until(lambda: not busy(self.folders, f"{self.name}.pop3.pxy")))
            self.assertFalse(busy(self.folders, f"{self.name}.pop3.thd"))
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), b"+OK")  # forwarded again
        box.pass_(self.password)
        self.assertEqual(box.stat()[0], 1)
        box.quit()
        relay.wait_run()

    def test_mail_program_process_killed(self):
        self.prepare("u10", [])
        relay = self.relay(self.dovecot.port)
        box = self.pop(relay)  # the relay process now holds the account
        self.assertTrue(busy(self.folders, f"{self.name}.pop3.pxy"))
        relay.kill()
        self.assertFalse(busy(self.folders, f"{self.name}.pop3.pxy"))
        box.close()
        relay = self.relay(self.dovecot.port)
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), b"+OK")
        self.assertEqual(box.pass_(self.password), b"+OK Logged in.")
        box.quit()
        relay.wait_run()

    @unittest.skipUnless(os.path.exists(NSS_WRAPPER), "needs libnss-wrapper")
    def test_account_by_every_address_of_the_server_name(self):
        self.prepare("u12", [])
        hosts = os.path.join(self.folders.root, "hosts")
        with open(hosts, "w") as f:  # the address the relay connects to comes second
            f.write("127.0.0.9 pop.multi.test\n127.0.0.1 pop.multi.test\n")
        add_account(self.folders, self.name, self.user, server="pop.multi.test")
        env = dict(self.folders.env, LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_HOSTS=hosts,
                   NSS_WRAPPER_DISABLE_DEEPBIND="1",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        relay = self.relay(self.dovecot.port, env=env)
        box = poplib.POP3("127.0.0.1", relay.pop3, timeout=TIMEOUT)
        self.assertEqual(box.user(self.user), b"+OK")  # the account was found: forwarded
        self.assertEqual(box.pass_(self.password), b"+OK Logged in.")
        box.quit()
        relay.wait_run()

    def test_byte_exact_replies_on_the_wire(self):
        self.prepare("u11", [message("wire", [b"one"])])
        relay = self.relay(self.dovecot.port)
        self.first_session(relay, 1)
        with socket.create_connection(("127.0.0.1", relay.pop3), timeout=TIMEOUT) as s, \
                s.makefile("rb") as f:
            f.readline()
            # Commands pipelined in one send and split over sends.
            s.sendall(b"USER " + self.user.encode() + b"\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            s.sendall(b"PASS " + self.password.encode() + b"\r\nSTAT\r\nCA")
            time.sleep(0.05)
            s.sendall(b"PA\r\nLIST\r\nQUIT\r\n")
            self.assertEqual(f.readline(), b"+OK Logged in.\r\n")
            stat = f.readline()
            self.assertRegex(stat, rb"^\+OK 1 \d+\r\n$")
            size = int(stat.split()[2])
            capa = b"".join(f.readline() for _ in range(6))
            self.assertEqual(capa, b"+OK Mailvane Capabilty List Follows\r\nTOP\r\nUSER\r\n"
                                   b"UIDL\r\nIMPLEMENTATION nurvo\r\n.\r\n")
            listing = b"".join(f.readline() for _ in range(3))
            self.assertEqual(listing, b"+OK Mailvane virtual LIST follows\r\n1 %d\r\n.\r\n" % size)
            self.assertEqual(f.readline(), QUIT + b"\r\n")
            self.assertEqual(f.readline(), b"")  # closed after QUIT
        relay.wait_run()

    def test_longer_words_are_no_commands(self):
        """A word that only begins like a command is no command: Dovecot refuses it, before
        the login and after it, and the session goes on."""
        self.prepare("u13", [message("words", [b"one"])])
        relay = self.relay(self.dovecot.port)
        self.first_session(relay, 1)
        user, password = self.user.encode(), self.password.encode()
        with socket.create_connection(("127.0.0.1", relay.pop3), timeout=TIMEOUT) as s, \
                s.makefile("rb") as f:
            f.readline()
            for line in (b"USERX " + user, b"PASSX " + password):  # Dovecot allows two
                s.sendall(line + b"\r\n")
                self.assertTrue(f.readline().startswith(b"-ERR "), line)
            s.sendall(b"USER " + user + b"\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
            s.sendall(b"PASS " + password + b"\r\n")
            self.assertEqual(f.readline(), b"+OK Logged in.\r\n")
            for line in (b"STATUS", b"LISTS", b"RETRIEVE 1", b"DELETE 1", b"QUITTER"):
                s.sendall(line + b"\r\n")
                self.assertTrue(f.readline().startswith(b"-ERR "), line)
            s.sendall(b"stat\r\n")
            self.assertRegex(f.readline(), rb"^\+OK 1 \d+\r\n$")
            s.sendall(b"QUIT\r\n")
            self.assertEqual(f.readline(), QUIT + b"\r\n")
        relay.wait_run()
        self.assertEqual(len(self.dovecot.message_paths(self.user)), 1)  # nothing deleted


class SmtpClients(SessionCase):
    @classmethod
    def setUpClass(cls):
        cls.server = SmtpServer()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def approved(self, name):
        path = self.folders.data(name + ".adb")
        if not os.path.exists(path):
            return set()
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            rows = db.execute("SELECT text, class FROM address").fetchall()
        self.assertTrue(all(cls == 0 for _, cls in rows))
        return {text for text, _ in rows}

    def test_smtplib(self):
        add_account(self.folders, "sender", "alice", "alice@example.test")
        add_account(self.folders, "bystander", "bob", "bob@example.test")
        relay = self.relay(None, self.server.port)
        raw = (b"From: alice@example.test\r\nTo: carol@example.org\r\nSubject: hi\r\n\r\n"
               b"hello\r\n.a line with a dot\r\n")
        with smtplib.SMTP("127.0.0.1", relay.smtp, timeout=TIMEOUT) as c:
            c.sendmail("alice@example.test", ["carol@example.org", "Dan+tag@example.net"], raw)
            # A recipient with DSN parameters (refused by this server: not learnt).
            c.mail("alice@example.test")
            c.rcpt("erin@example.org")
            self.assertEqual(c.rcpt("frank@example.org",
                                    ["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;eve@evil.test"])[0],
                             555)
            c.data(raw)
            c.sendmail("mallory@example.test", ["grace@example.org"], raw)
            c.sendmail("ALICE@example.test", ["heidi@example.org"], raw)
            c.sendmail("alice@example.test", ["ivan@example.org"],
                       b"Subject: Mailvane Alert from alice\r\n\r\nchallenge\r\n")
        self.assertEqual(self.approved("sender"),
                         {"carol@example.org", "Dan+tag@example.net", "erin@example.org"})
        self.assertEqual(self.approved("bystander"), set())
        received = [r for r in self.server.received if r.accepted]
        self.assertGreaterEqual(len(received), 5)
        for r in received[-5:-1]:
            self.assertEqual(r.data, raw)  # unchanged, dot-stuffing undone by the server

    def test_only_what_the_server_took(self):
        """Refused recipients, a refused message and a refused DATA teach nothing, sent one
        command at a time (smtplib) or pipelined in one send."""
        add_account(self.folders, "taker", "alice", "alice@example.test")
        # DATA commands to this server: 1 accepted, 2 refused at its end, 3 (pipelined)
        # accepted, 4 refused.
        server = SmtpServer(refusals=["RCPT:550:rcpt=mallory@example.org,trent@example.org",
                                      "EOD:552:nth=2", "DATA:554:nth=4"])
        server.start()
        self.addCleanup(server.stop)
        relay = self.relay(None, server.port)
        raw = b"From: alice@example.test\r\nSubject: hi\r\n\r\nhello\r\n"
        with smtplib.SMTP("127.0.0.1", relay.smtp, timeout=TIMEOUT) as c:
            refused = c.sendmail("alice@example.test", ["carol@example.org",
                                                        "mallory@example.org"], raw)
            self.assertEqual(list(refused), ["mallory@example.org"])
            with self.assertRaises(smtplib.SMTPDataError):
                c.sendmail("alice@example.test", ["dave@example.org"], raw)
        with socket.create_connection(("127.0.0.1", relay.smtp), timeout=TIMEOUT) as s, \
                s.makefile("rb") as f:
            def replies(n):
                return [f.readline()[:3] for _ in range(n)]
            self.assertEqual(replies(1), [b"220"])
            s.sendall(b"HELO me\r\n")
            self.assertEqual(replies(1), [b"250"])
            s.sendall(b"MAIL FROM:<alice@example.test>\r\nRCPT TO:<erin@example.org>\r\n"
                      b"RCPT TO:<trent@example.org>\r\nRCPT TO:<frank@example.org>\r\n"
                      b"DATA\r\n")
            self.assertEqual(replies(5), [b"250", b"250", b"550", b"250", b"354"])
            # The next transaction follows the message's end in the same send.
            s.sendall(raw + b".\r\nMAIL FROM:<alice@example.test>\r\n"
                            b"RCPT TO:<grace@example.org>\r\nDATA\r\n")
            self.assertEqual(replies(4), [b"250", b"250", b"250", b"554"])
            s.sendall(b"QUIT\r\n")
            self.assertEqual(replies(1), [b"221"])
        self.assertEqual(self.approved("taker"),
                         {"carol@example.org", "erin@example.org", "frank@example.org"})
        self.assertEqual([r.accepted for r in server.received], [True, False, True])

    def test_snail(self):
        add_account(self.folders, "snail-sender", "alice", "alice@example.test")
        relay = self.relay(None, self.server.port)
        body = "Hello Judy.\n.a dotted line\n"
        r = subprocess.run(
            ["s-nail", "-:/", "-Sv15-compat", f"-Smta=smtp://127.0.0.1:{relay.smtp}",
             "-Sfrom=alice@example.test", "-Ssmtp-auth=none", "-Sttycharset=utf-8", "-s", "greeting",
             "judy@example.org", "Karl <karl@example.net>"],
            input=body, env=self.folders.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.approved("snail-sender"), {"judy@example.org", "karl@example.net"})
        last = self.server.received[-1]
        self.assertTrue(last.accepted)
        self.assertIn(b"Hello Judy.\r\n.a dotted line\r\n", last.data)


if __name__ == "__main__":
    if not RELAY or not os.access(RELAY, os.X_OK):
        sys.exit("session_clients: RUV_RELAY must name the engine_relay program")
    args = [a for a in sys.argv[1:] if a != "-v"]
    part = args.pop(0) if args and args[0] in ("pop3", "smtp") else None
    classes = {"pop3": [Pop3Clients], "smtp": [SmtpClients]}.get(part, [Pop3Clients, SmtpClients])
    loader = unittest.defaultTestLoader
    if args:  # test names, e.g. Pop3Clients.test_snail_pop3
        suite = loader.loadTestsFromNames(args, sys.modules[__name__])
    else:
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in classes)
    verbosity = 2 if "-v" in sys.argv else 1
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
