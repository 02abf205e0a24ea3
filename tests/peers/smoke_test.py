"""smoke_test - the test peers against real clients (poplib, smtplib) and their command line."""

import base64
import json
import os
import poplib
import select
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import time
import unittest
import unittest.mock

from peers.dovecot import Dovecot, PeerError, group_members
from peers.smtpd import Refusal, SmtpServer

TIMEOUT = 10
SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serve.py")

MSG1 = (b"From: Sender <sender@example.test>\r\nTo: alice@example.test\r\n"
        b"Subject: first\r\nMessage-ID: <1@example.test>\r\n\r\nHello Alice.\r\n"
        b".leading dot\r\n")
MSG2 = (b"From: other@example.test\r\nTo: alice@example.test\r\nSubject: second\r\n"
        b"\r\n" + (b"x" * 76 + b"\r\n") * 40 + b"last line\r\n")


def pop_login(dovecot, user="alice", password="secret"):
    box = poplib.POP3(dovecot.host, dovecot.port, timeout=TIMEOUT)
    box.user(user)
    box.pass_(password)
    return box


def retr(box, n):
    _, lines, _ = box.retr(n)
    return b"\r\n".join(lines) + b"\r\n"


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class DovecotTest(unittest.TestCase):
    def setUp(self):
        self.dovecot = Dovecot({"alice": "secret", "bob": "p:w,d"})
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)

    def test_pop3_serves_added_messages(self):
        self.dovecot.add_message("alice", MSG1)
        self.dovecot.add_message("alice", MSG2)
        box = pop_login(self.dovecot)
        try:
            self.assertTrue(box.getwelcome().startswith(b"+OK"))
            count, size = box.stat()
            self.assertEqual((count, size), (2, len(MSG1) + len(MSG2)))
            _, listing, _ = box.list()
            self.assertEqual(listing, [b"1 %d" % len(MSG1), b"2 %d" % len(MSG2)])
            _, uidls, _ = box.uidl()
            ids = [line.split()[1] for line in uidls]
            self.assertEqual(len(set(ids)), 2)
            # poplib undoes dot-stuffing, so the bytes come back exactly.
            self.assertEqual(retr(box, 1), MSG1)
            self.assertEqual(retr(box, 2), MSG2)
        finally:
            box.quit()

    def test_uidl_stays_across_sessions(self):
        self.dovecot.add_message("alice", MSG1)
        box = pop_login(self.dovecot)
        first = box.uidl()[1]
        box.quit()
        self.dovecot.add_message("alice", MSG2)
        box = pop_login(self.dovecot)
        second = box.uidl()[1]
        box.quit()
        self.assertEqual(second[0], first[0])
        self.assertEqual(len(second), 2)

    def test_wrong_password_and_unknown_user_are_refused(self):
        for user, password in (("alice", "wrong"), ("nobody-here", "secret"), ("bob", "p:w")):
            with self.subTest(user=user, password=password):
                box = poplib.POP3(self.dovecot.host, self.dovecot.port, timeout=TIMEOUT)
                try:
                    box.user(user)
                    with self.assertRaises(poplib.error_proto):
                        box.pass_(password)
                finally:
                    box.close()

    def test_password_with_colon_and_comma(self):
        self.dovecot.add_message("bob", MSG1)
        box = pop_login(self.dovecot, "bob", "p:w,d")
        self.assertEqual(box.stat()[0], 1)
        box.quit()

    def test_users_have_separate_maildirs(self):
        self.dovecot.add_message("bob", MSG2)
        box = pop_login(self.dovecot)
        self.assertEqual(box.stat(), (0, 0))
        box.quit()
        self.assertEqual(self.dovecot.messages("bob"), [MSG2])
        self.assertEqual(self.dovecot.messages("alice"), [])

    def test_dele_removes_the_file(self):
        self.dovecot.add_message("alice", MSG1)
        self.dovecot.add_message("alice", MSG2)
        box = pop_login(self.dovecot)
        box.dele(1)
        box.quit()
        self.assertEqual(self.dovecot.messages("alice"), [MSG2])

    def test_add_user_while_running(self):
        self.dovecot.add_user("carol", "pw3")
        self.dovecot.add_message("carol", MSG1)
        box = pop_login(self.dovecot, "carol", "pw3")
        self.assertEqual(retr(box, 1), MSG1)
        box.quit()

    def test_bad_user_names_are_refused(self):
        for name in ("", "../x", "a/b", "a:b", ".hidden", "a b", "x" * 65):
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    self.dovecot.add_user(name, "pw")

    def test_two_instances_do_not_share_anything(self):
        with Dovecot({"alice": "other"}) as second:
            self.assertNotEqual(second.port, self.dovecot.port)
            self.assertNotEqual(second.root, self.dovecot.root)
            second.add_message("alice", MSG2)
            self.dovecot.add_message("alice", MSG1)
            box = pop_login(second, password="other")
            self.assertEqual(retr(box, 1), MSG2)
            box.quit()
        box = pop_login(self.dovecot)
        self.assertEqual(retr(box, 1), MSG1)
        box.quit()

    def test_stop_leaves_no_process_folder_or_listener(self):
        with Dovecot({"dave": "pw"}) as extra:
            pid, root, port = extra.pid, extra.root, extra.port
            self.assertGreater(len(group_members(pid)), 1)
        self.assertEqual(group_members(pid), [])
        self.assertFalse(os.path.exists(root))
        self.assertFalse(port_open(port))

    def test_start_retries_when_the_port_is_taken(self):
        import peers.dovecot as module
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            ports = iter([taken.getsockname()[1]])
            real = module.free_port
            with unittest.mock.patch.object(module, "free_port",
                                            lambda: next(ports, None) or real()):
                with Dovecot({"alice": "secret"}) as retried:
                    self.assertNotEqual(retried.port, taken.getsockname()[1])
                    pop_login(retried).quit()

    def test_start_failure_names_the_cause(self):
        broken = Dovecot({"alice": "x"}, extra_config="no_such_setting = 1\n", start_timeout=10)
        with self.assertRaises(PeerError) as caught:
            broken.start()
        self.assertIn("no_such_setting", str(caught.exception))
        self.assertIsNone(broken.root)


class SmtpTest(unittest.TestCase):
    def setUp(self):
        self.dovecot = Dovecot({"alice": "secret", "bob": "pw"})
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)

    def server(self, **kwargs):
        server = SmtpServer(**kwargs)
        server.start()
        self.addCleanup(server.stop)
        return server

    def client(self, server):
        client = smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
        self.addCleanup(client.close)
        return client

    def test_message_reaches_dovecot(self):
        server = self.server(deliver_to=self.dovecot)
        client = self.client(server)
        refused = client.sendmail("sender@example.test",
                                  ["alice@example.test", "carol@example.test"], MSG1)
        client.quit()
        self.assertEqual(refused, {})
        [got] = server.envelopes
        self.assertEqual(got.mail_from, "sender@example.test")
        self.assertEqual(got.rcpt_tos, ["alice@example.test", "carol@example.test"])
        self.assertEqual(got.data, MSG1)
        # Lines are recorded as the client sent them (smtplib writes lower case).
        self.assertIn("mail FROM:<sender@example.test> size=%d" % len(MSG1), got.commands)
        self.assertIn("rcpt TO:<alice@example.test>", got.commands)
        self.assertTrue(got.commands[0].startswith("ehlo "))
        self.assertEqual(got.helo, got.commands[0][5:])
        # Data lines are not commands.
        self.assertNotIn("Subject: first", server.commands)
        self.assertEqual(server.commands[-1], "quit")
        box = pop_login(self.dovecot)
        self.assertEqual(retr(box, 1), MSG1)
        box.quit()
        self.assertEqual(self.dovecot.messages("bob"), [])

    def test_each_recipient_gets_a_copy(self):
        server = self.server(deliver_to=self.dovecot)
        client = self.client(server)
        client.sendmail("s@example.test", ["alice@example.test", "bob@example.test"], MSG2)
        self.assertEqual(self.dovecot.messages("alice"), [MSG2])
        self.assertEqual(self.dovecot.messages("bob"), [MSG2])

    def test_without_deliver_to_nothing_is_delivered(self):
        server = self.server()
        self.client(server).sendmail("s@example.test", ["alice@example.test"], MSG1)
        self.assertEqual(len(server.wait_for(1)), 1)
        self.assertEqual(self.dovecot.messages("alice"), [])

    def test_refusal_points(self):
        # (refusal, exception the client sees, the reply code in it)
        cases = [
            ("RCPT:550", smtplib.SMTPRecipientsRefused, None),
            ("MAIL:451", smtplib.SMTPSenderRefused, 451),
            ("DATA:554", smtplib.SMTPDataError, 554),
            ("EOD:452", smtplib.SMTPDataError, 452),
            ("EOD:554:text=5.7.1 No thanks", smtplib.SMTPDataError, 554),
        ]
        for request, exc, code in cases:
            with self.subTest(request=request):
                server = SmtpServer(deliver_to=self.dovecot, refusals=[request])
                with server:
                    client = smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
                    try:
                        with self.assertRaises(exc) as caught:
                            client.sendmail("s@example.test", ["alice@example.test"], MSG1)
                        if code is not None:
                            self.assertEqual(caught.exception.smtp_code, code)
                    finally:
                        client.close()
                    self.assertEqual(server.envelopes, [])
                self.assertEqual(self.dovecot.messages("alice"), [])
        self.assertIn(b"No thanks", caught.exception.smtp_error)

    def test_refused_end_of_data_is_recorded(self):
        server = self.server(refusals=[Refusal("EOD", 451)])
        client = self.client(server)
        with self.assertRaises(smtplib.SMTPDataError):
            client.sendmail("s@example.test", ["alice@example.test"], MSG1)
        [got] = server.received
        self.assertFalse(got.accepted)
        self.assertTrue(got.reply.startswith("451 "))
        self.assertEqual(got.data, MSG1)

    def test_refused_ehlo_falls_back_to_helo(self):
        server = self.server(deliver_to=self.dovecot, refusals=["EHLO:502"])
        client = self.client(server)
        client.sendmail("s@example.test", ["alice@example.test"], MSG1)
        words = [c.split()[0].upper() for c in server.commands]
        self.assertEqual(words[:2], ["EHLO", "HELO"])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)

    def test_refused_helo_and_ehlo(self):
        server = self.server(refusals=["EHLO:554", "HELO:554"])
        client = self.client(server)
        with self.assertRaises(smtplib.SMTPHeloError):
            client.sendmail("s@example.test", ["alice@example.test"], MSG1)

    def test_refused_greeting(self):
        server = self.server(refusals=["CONNECT:554:text=5.3.2 Not now"])
        with self.assertRaises(smtplib.SMTPConnectError) as caught:
            smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
        self.assertEqual(caught.exception.smtp_code, 554)

    def test_421_closes_the_connection(self):
        server = self.server(refusals=["MAIL:421"])
        client = self.client(server)
        client.ehlo()
        code, _ = client.mail("s@example.test")
        self.assertEqual(code, 421)
        with self.assertRaises(smtplib.SMTPServerDisconnected):
            client.noop()

    def test_refusal_for_chosen_recipients_only(self):
        server = self.server(deliver_to=self.dovecot,
                             refusals=["RCPT:550:rcpt=Bob@Example.test:text=5.1.1 No such user"])
        client = self.client(server)
        refused = client.sendmail("s@example.test", ["alice@example.test", "bob@example.test"],
                                  MSG1)
        self.assertEqual(refused, {"bob@example.test": (550, b"5.1.1 No such user")})
        self.assertEqual(server.envelopes[0].rcpt_tos, ["alice@example.test"])
        self.assertEqual(len(self.dovecot.messages("alice")), 1)
        self.assertEqual(self.dovecot.messages("bob"), [])

    def test_refusal_of_the_nth_occurrence_counts_across_connections(self):
        server = self.server(refusals=["RCPT:452:nth=2,4"])
        results = []
        for _ in range(2):
            client = smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
            results.append(client.sendmail("s@example.test", ["a@x.test", "b@x.test"], MSG1))
            client.quit()
        self.assertEqual([sorted(r) for r in results], [["b@x.test"], ["b@x.test"]])
        self.assertEqual([e.rcpt_tos for e in server.envelopes], [["a@x.test"], ["a@x.test"]])

    def test_refusals_added_while_running(self):
        server = self.server()
        client = self.client(server)
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        server.refuse("MAIL", 450)
        with self.assertRaises(smtplib.SMTPSenderRefused):
            client.sendmail("s@example.test", ["a@x.test"], MSG1)
        client.rset()
        server.clear_refusals()
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        self.assertEqual(len(server.envelopes), 2)

    def test_recipient_cap(self):
        server = self.server(max_recipients=2)
        client = self.client(server)
        refused = client.sendmail("s@example.test", ["a@x.test", "b@x.test", "c@x.test"], MSG1)
        self.assertEqual(list(refused), ["c@x.test"])
        self.assertEqual(refused["c@x.test"][0], 452)
        self.assertEqual(server.envelopes[0].rcpt_tos, ["a@x.test", "b@x.test"])
        # The cap is per message.
        client.sendmail("s@example.test", ["d@x.test", "e@x.test"], MSG1)
        self.assertEqual(server.envelopes[1].rcpt_tos, ["d@x.test", "e@x.test"])

    def test_auth_checks_credentials(self):
        server = self.server(auth={"user1": "pw1"})
        # (mechanism, password, reply code)
        cases = [("PLAIN", "wrong", 535), ("PLAIN", "pw1", 235),
                 ("LOGIN", "PW1", 535), ("LOGIN", "pw1", 235)]
        for mechanism, password, code in cases:
            with self.subTest(mechanism=mechanism, password=password):
                client = smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
                try:
                    client.ehlo()
                    self.assertIn(mechanism, client.esmtp_features["auth"].split())
                    client.user, client.password = "user1", password
                    method = client.auth_plain if mechanism == "PLAIN" else client.auth_login
                    if code != 235:
                        with self.assertRaises(smtplib.SMTPAuthenticationError) as caught:
                            client.auth(mechanism, method, initial_response_ok=False)
                        self.assertEqual(caught.exception.smtp_code, code)
                    else:
                        self.assertEqual(client.auth(mechanism, method,
                                                     initial_response_ok=False)[0], 235)
                        client.sendmail("user1@example.test", ["a@x.test"], MSG1)
                finally:
                    client.close()
        self.assertEqual(server.auth_attempts,
                         [("PLAIN", "user1", False), ("PLAIN", "user1", True),
                          ("LOGIN", "user1", False), ("LOGIN", "user1", True)])
        self.assertEqual([e.auth_login for e in server.envelopes], ["user1", "user1"])
        auth_lines = [c for c in server.commands if c.startswith("AUTH ")]
        self.assertEqual(auth_lines, ["AUTH PLAIN", "AUTH PLAIN", "AUTH LOGIN", "AUTH LOGIN"])
        # The answers to the challenges are recorded as lines too.
        self.assertIn(base64.b64encode(b"user1").decode(), server.commands)
        self.assertIn(base64.b64encode(b"\0user1\0pw1").decode(), server.commands)

    def test_refused_auth(self):
        server = self.server(auth={"u": "p"}, refusals=["AUTH:454:nth=1"])
        client = self.client(server)
        client.ehlo()
        client.user, client.password = "u", "p"
        with self.assertRaises(smtplib.SMTPAuthenticationError) as caught:
            client.auth("PLAIN", client.auth_plain)
        self.assertEqual(caught.exception.smtp_code, 454)
        self.assertEqual(server.auth_attempts, [])
        self.assertEqual(client.auth("PLAIN", client.auth_plain)[0], 235)

    def test_auth_required(self):
        server = self.server(auth={"u": "p"}, auth_required=True)
        client = self.client(server)
        with self.assertRaises(smtplib.SMTPSenderRefused) as caught:
            client.sendmail("s@example.test", ["a@x.test"], MSG1)
        self.assertEqual(caught.exception.smtp_code, 530)
        client.rset()
        client.login("u", "p")
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        self.assertEqual(len(server.envelopes), 1)

    def test_no_auth_offered_without_credentials(self):
        server = self.server()
        client = self.client(server)
        client.ehlo()
        self.assertFalse(client.has_extn("auth"))

    def test_stop_frees_the_port(self):
        server = SmtpServer()
        with server:
            port = server.port
            self.assertTrue(port_open(port))
        self.assertFalse(port_open(port))

    def test_refusal_specs(self):
        good = [
            ("RCPT:550", "RCPT", 550, None, None, False),
            ("rcpt:452:nth=2,3", "RCPT", 452, {2, 3}, None, False),
            ("RCPT:550:rcpt=A@x,b@y", "RCPT", 550, None, {"a@x", "b@y"}, False),
            ("MAIL:421", "MAIL", 421, None, None, True),
            ("DATA:451:close", "DATA", 451, None, None, True),
            ("DOT:554:text=a:b c", "EOD", 554, None, None, False),
        ]
        for request, command, code, nth, rcpts, close in good:
            with self.subTest(request=request):
                rule = Refusal.parse(request)
                self.assertEqual((rule.command, rule.code, rule.close), (command, code, close))
                self.assertEqual(rule.nth, frozenset(nth) if nth else None)
                self.assertEqual(rule.recipients, frozenset(rcpts) if rcpts else None)
        self.assertEqual(Refusal.parse("EOD:554:text=a:b c").reply(), "554 a:b c")
        for request in ("RCPT", "RCPT:abc", "RCPT:250", "RCPT:600", "QUIT:550", "MAIL:550:rcpt=a@x",
                     "RCPT:550:bogus=1"):
            with self.subTest(request=request):
                with self.assertRaises(ValueError):
                    Refusal.parse(request)


class SmtpTlsTest(unittest.TestCase):
    """STARTTLS with the server's own certificate, and dropped connections."""

    def server(self, **kwargs):
        server = SmtpServer(**kwargs)
        server.start()
        self.addCleanup(server.stop)
        return server

    def client(self, server):
        client = smtplib.SMTP(server.host, server.port, timeout=TIMEOUT)
        self.addCleanup(client.close)
        return client

    def context(self, server):
        return ssl.create_default_context(cafile=server.cert_file)

    def test_no_starttls_by_default(self):
        server = self.server()
        client = self.client(server)
        client.ehlo()
        self.assertFalse(client.has_extn("starttls"))
        self.assertIsNone(server.cert_file)

    def test_offered_starttls_carries_auth_and_mail(self):
        server = self.server(tls="offer", auth={"u": "p"})
        client = self.client(server)
        client.ehlo()
        self.assertTrue(client.has_extn("starttls"))
        self.assertTrue(client.has_extn("auth"))  # "offer" still takes AUTH in the clear
        self.assertEqual(client.starttls(context=self.context(server))[0], 220)
        client.login("u", "p")
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        [got] = server.envelopes
        self.assertTrue(got.tls)
        self.assertEqual(got.auth_login, "u")
        self.assertEqual([c.split()[0].upper() for c in got.commands[:3]],
                         ["EHLO", "STARTTLS", "EHLO"])
        self.assertEqual(client.sock.getpeercert()["subjectAltName"],
                         (("DNS", "localhost"), ("IP Address", "127.0.0.1")))

    def test_required_starttls_comes_before_everything(self):
        server = self.server(tls="require", auth={"u": "p"})
        client = self.client(server)
        client.ehlo()
        self.assertFalse(client.has_extn("auth"))
        self.assertEqual(client.mail("s@example.test")[0], 530)
        client.starttls(context=self.context(server))
        client.ehlo()
        self.assertTrue(client.has_extn("auth"))
        client.login("u", "p")
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        self.assertTrue(server.envelopes[0].tls)

    def test_without_credentials_no_auth_inside_tls(self):
        server = self.server(tls="offer")
        client = self.client(server)
        client.starttls(context=self.context(server))
        client.ehlo()
        self.assertFalse(client.has_extn("auth"))
        client.sendmail("s@example.test", ["a@x.test"], MSG1)
        self.assertTrue(server.envelopes[0].tls)

    def test_certificate_names_are_chosen(self):
        server = self.server(tls="offer", tls_names="DNS:mail.elsewhere.test")
        client = self.client(server)
        with self.assertRaises(ssl.SSLCertVerificationError):
            client.starttls(context=self.context(server))
        self.assertEqual(server.envelopes, [])

    def test_untrusted_certificate_is_refused_by_a_verifying_client(self):
        server = self.server(tls="offer")
        client = self.client(server)
        with self.assertRaises(ssl.SSLCertVerificationError):
            client.starttls(context=ssl.create_default_context())

    def test_refused_starttls(self):
        server = self.server(tls="offer", refusals=["STARTTLS:454:nth=1"])
        client = self.client(server)
        client.ehlo()
        with self.assertRaises(smtplib.SMTPResponseException) as caught:
            client.starttls(context=self.context(server))
        self.assertEqual(caught.exception.smtp_code, 454)
        self.assertEqual(client.starttls(context=self.context(server))[0], 220)

    def test_drop_closes_without_a_reply(self):
        server = self.server(refusals=["RCPT:421:drop"])
        client = self.client(server)
        client.ehlo()
        client.mail("s@example.test")
        with self.assertRaises(smtplib.SMTPServerDisconnected):
            client.rcpt("a@x.test")
        self.assertEqual(server.commands[-1], "rcpt TO:<a@x.test>")
        self.assertTrue(Refusal.parse("RCPT:421:drop").drop)
        self.assertFalse(Refusal.parse("RCPT:421").drop)

    def test_bad_tls_mode(self):
        with self.assertRaises(ValueError):
            SmtpServer(tls="always")


class ServeTest(unittest.TestCase):
    """The command line other languages' tests use."""

    def start(self, *args, stderr=None):
        proc = subprocess.Popen([sys.executable, SERVE, *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=stderr)
        info = {}
        self.addCleanup(self._reap, proc, info)
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        self.assertTrue(ready, "serve.py printed nothing within 60 s")
        info.update(json.loads(proc.stdout.readline()))
        return proc, info

    @staticmethod
    def _reap(proc, info):
        if proc.poll() is None:
            proc.kill()
            for key in ("maildir_root", "smtp_dir"):
                if key in info:
                    shutil.rmtree(os.path.dirname(info[key]) if key == "maildir_root"
                                  else info[key], ignore_errors=True)
        proc.wait()
        for f in (proc.stdin, proc.stdout):
            f.close()

    def test_both_servers_deliver_and_journal_then_stop_on_eof(self):
        proc, info = self.start("--dovecot", "alice:secret,bob:pw", "--smtp", "--deliver",
                                "--refuse", "RCPT:550:rcpt=bad@x.test")
        self.assertNotIn("error", info)
        with socket.create_connection((info["host"], info["pop3_port"]), timeout=TIMEOUT) as s:
            self.assertTrue(s.recv(64).startswith(b"+OK"))
        client = smtplib.SMTP(info["host"], info["smtp_port"], timeout=TIMEOUT)
        refused = client.sendmail("s@x.test", ["alice@x.test", "bad@x.test"], MSG1)
        client.quit()
        self.assertEqual(list(refused), ["bad@x.test"])
        alice = os.path.join(info["maildir_root"], "alice")
        self.assertEqual(len(os.listdir(os.path.join(alice, "new"))), 1)
        with open(info["smtp_journal"], encoding="utf-8") as f:
            [entry] = [json.loads(line) for line in f]
        self.assertEqual((entry["accepted"], entry["rcpt_tos"]), (True, ["alice@x.test"]))
        with open(entry["file"], "rb") as f:
            self.assertEqual(f.read(), MSG1)
        with open(info["smtp_commands"], "rb") as f:
            commands = f.read().splitlines()
        self.assertIn(b"1\trcpt TO:<bad@x.test>", commands)
        # A message written into the maildir by hand, the documented way.
        now = time.time()
        name = "%d.M%06dP%dQ1.handmade" % (now, (now % 1) * 1e6, os.getpid())
        with open(os.path.join(alice, "tmp", name), "wb") as f:
            f.write(MSG2)
        if os.geteuid() == 0:
            st = os.stat(alice)
            os.chown(os.path.join(alice, "tmp", name), st.st_uid, st.st_gid)
        os.rename(os.path.join(alice, "tmp", name), os.path.join(alice, "new", name))
        box = poplib.POP3(info["host"], info["pop3_port"], timeout=TIMEOUT)
        box.user("alice")
        box.pass_("secret")
        self.assertEqual((retr(box, 1), retr(box, 2)), (MSG1, MSG2))
        box.quit()
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=30), 0)
        for key in ("maildir_root", "smtp_dir"):
            self.assertFalse(os.path.exists(info[key]), key)
        self.assertFalse(port_open(info["pop3_port"]))
        self.assertFalse(port_open(info["smtp_port"]))

    def test_sigterm_stops_and_cleans_up(self):
        proc, info = self.start("--dovecot", "alice:secret")
        self.assertNotIn("smtp_port", info)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(info["maildir_root"]))
        self.assertFalse(port_open(info["pop3_port"]))

    def test_bad_refusal_is_reported_as_json(self):
        proc, info = self.start("--smtp", "--refuse", "QUIT:550", stderr=subprocess.DEVNULL)
        self.assertIn("QUIT", info["error"])
        self.assertEqual(proc.wait(timeout=30), 1)


if __name__ == "__main__":
    unittest.main()
