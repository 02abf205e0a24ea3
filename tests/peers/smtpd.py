"""smtpd - a recording, scriptable SMTP server on a free loopback port, for tests.

SmtpServer records every command line and every message it receives, can hand
each accepted message to a Dovecot fixture (one copy per recipient whose local
part is a Dovecot user), can check AUTH PLAIN/LOGIN credentials, and can be told
to refuse: a chosen reply at a chosen command, always, only for the Nth time the
command is seen, or only for chosen recipients; and a cap on recipients per
message (452 past the cap).

Refusal points ("command" of a Refusal):
    CONNECT  the greeting (the reply is sent instead of 220, then the
             connection is closed)
    EHLO, HELO, AUTH, MAIL, RCPT
    STARTTLS the STARTTLS command (instead of 220), when it is offered
    DATA     the DATA command itself (instead of 354)
    EOD      the end of the message data (instead of 250; nothing is delivered)
A reply with code 421 (or close=True) closes the connection after it is sent;
drop=True closes it instead of sending the reply.

STARTTLS (off by default): tls="offer" lists it in the EHLO reply; tls="require"
also refuses every command but EHLO, NOOP, STARTTLS and QUIT before it (530)
and offers AUTH only inside TLS. The server's certificate is self-signed and
made at start with the openssl command line (an EC key, valid two days) for
the subjectAltName tls_names (default "DNS:localhost,IP:127.0.0.1");
cert_file names it, so a client can trust it.

Refusals apply to commands the server would otherwise accept, so a script
never hides a client's protocol error. "nth" counts the commands a refusal
matches (its command and, for RCPT, its recipients) over the server's life,
across connections, starting at 1.
"""

import asyncio
import logging
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from typing import List, Optional

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

from .dovecot import HOST, PeerError

COMMANDS = ("CONNECT", "EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "EOD")
TLS_MODES = (None, "offer", "require")
DEFAULT_TLS_NAMES = "DNS:localhost,IP:127.0.0.1"

_aiolog = logging.getLogger("mail.log")
if _aiolog.level == logging.NOTSET:
    _aiolog.setLevel(logging.ERROR)


class Refusal:
    """Refuse `command` with `code` (and `text`).

    nth: None (every time), an int, or a collection of ints (1-based).
    recipients: for RCPT, only these addresses (compared without case).
    close: drop the connection after the reply (default: code == 421).
    drop: drop the connection instead of sending the reply.
    """

    def __init__(self, command, code, text=None, nth=None, recipients=None, close=None,
                 drop=False):
        command = command.upper()
        if command == "DOT":
            command = "EOD"
        if command not in COMMANDS:
            raise ValueError(f"unknown refusal point {command!r}; one of {', '.join(COMMANDS)}")
        code = int(code)
        if not 400 <= code <= 599:
            raise ValueError(f"a refusal needs a 4xx or 5xx code, not {code}")
        if recipients is not None and command != "RCPT":
            raise ValueError("recipients only make sense for RCPT")
        if isinstance(nth, int):
            nth = {nth}
        self.command = command
        self.code = code
        self.text = text
        self.nth = frozenset(nth) if nth is not None else None
        self.recipients = (frozenset(r.lower() for r in recipients)
                           if recipients is not None else None)
        self.close = (code == 421) if close is None else bool(close)
        self.drop = bool(drop)
        self.seen = 0

    @classmethod
    def parse(cls, request):
        """Parses "CMD:CODE[:nth=N[,N]][:rcpt=a@x[,b@y]][:close][:drop][:text=...]".

        text= takes the rest of the request, colons included, so it comes last.
        """
        head, _, rest = request.partition(":")
        code, _, rest = rest.partition(":")
        if not code.isdigit():
            raise ValueError(f"refusal {request!r}: expected CMD:CODE")
        kwargs = {}
        while rest:
            if rest.startswith("text="):
                kwargs["text"] = rest[5:]
                break
            item, _, rest = rest.partition(":")
            key, _, value = item.partition("=")
            if key == "nth":
                kwargs["nth"] = {int(v) for v in value.split(",") if v}
            elif key == "rcpt":
                kwargs["recipients"] = [v for v in value.split(",") if v]
            elif key == "close":
                kwargs["close"] = value.lower() not in ("0", "no", "false")
            elif key == "drop":
                kwargs["drop"] = value.lower() not in ("0", "no", "false")
            else:
                raise ValueError(f"refusal {request!r}: unknown item {item!r}")
        return cls(head, int(code), **kwargs)

    def matches(self, command, address=None):
        if command != self.command:
            return False
        if self.recipients is not None and (address or "").lower() not in self.recipients:
            return False
        return True

    def reply(self):
        if self.text is not None:
            return f"{self.code} {self.text}"
        kind = "4" if self.code < 500 else "5"
        return f"{self.code} {kind}.0.0 Scripted refusal at {self.command}"

    def __repr__(self):
        nth = sorted(self.nth) if self.nth else None
        rcpts = sorted(self.recipients) if self.recipients else None
        return f"Refusal({self.command!r}, {self.code}, nth={nth}, recipients={rcpts})"


@dataclass
class SessionRecord:
    """One SMTP connection as the server saw it."""
    id: int
    peer: tuple
    commands: List[str] = field(default_factory=list)
    helo: Optional[str] = None
    auth_login: Optional[str] = None


@dataclass
class Received:
    """One message the client finished sending (accepted or refused at EOD)."""
    seq: int
    session: int
    mail_from: str
    rcpt_tos: List[str]
    data: bytes
    reply: str
    helo: Optional[str]
    auth_login: Optional[str]
    commands: List[str]       # the session's command lines up to the end of this data
    tls: bool = False         # the message came inside STARTTLS

    @property
    def accepted(self):
        return self.reply.startswith("2")


def _decode(line):
    return line.rstrip(b"\r\n").decode("utf-8", "surrogateescape")


class _TapReader:
    """Passes a stream reader through, showing each line read to tap."""

    def __init__(self, reader, tap):
        self._reader = reader
        self._tap = tap

    async def readuntil(self, separator=b"\n"):
        line = await self._reader.readuntil(separator)
        self._tap(line)
        return line

    async def readline(self):
        line = await self._reader.readline()
        self._tap(line)
        return line

    def __getattr__(self, name):
        return getattr(self._reader, name)

    def __setattr__(self, name, value):
        # aiosmtpd points the reader at the TLS transport after STARTTLS.
        if name in ("_reader", "_tap"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._reader, name, value)


class _SMTP(SMTP):
    """aiosmtpd's server, plus recording and the scripted refusals."""

    def __init__(self, owner, handler, **kwargs):
        super().__init__(handler, **kwargs)
        self._owner = owner
        self._in_data = False
        self._close_after_push = False
        self._drop_next_push = False
        self.record = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._owner._connections.add(self)
        if self.record is None:
            self.record = self._owner._new_session(self.session.peer)

    def connection_lost(self, error):
        self._owner._connections.discard(self)
        super().connection_lost(error)

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(_TapReader(reader, self._tap), writer)

    def _tap(self, line):
        if not self._in_data and line and self.record is not None:
            self._owner._command(self.record, _decode(line))

    def arm_close(self):
        self._close_after_push = True

    def arm(self, rule):
        """Arms what a refusal does to the connection around its reply."""
        if rule.drop:
            self._drop_next_push = True
        elif rule.close:
            self._close_after_push = True

    @property
    def encrypted(self):
        return self._tls_protocol is not None

    async def push(self, status):
        if self._drop_next_push:
            self._drop_next_push = False
            if self.transport is not None:
                self.transport.close()
            return
        await super().push(status)
        if self._close_after_push and self.transport is not None:
            self._close_after_push = False
            self.transport.close()

    async def _refuse(self, rule):
        self.arm(rule)
        await self.push(rule.reply())

    async def _handle_client(self):
        rule = self._owner._match(self.record, "CONNECT")
        if rule is not None:
            if not rule.drop:
                self._close_after_push = True
            self.arm(rule)
            await self.push(rule.reply())
            return
        await super()._handle_client()

    async def smtp_STARTTLS(self, arg):
        if not arg and self.tls_context and not self._tls_protocol:
            rule = self._owner._match(self.record, "STARTTLS")
            if rule is not None:
                return await self._refuse(rule)
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        if arg and self.session.host_name and self.session.extended_smtp and \
                not self._auth_require_tls and not self.session.authenticated:
            rule = self._owner._match(self.record, "AUTH")
            if rule is not None:
                return await self._refuse(rule)
        await super().smtp_AUTH(arg)

    async def smtp_DATA(self, arg):
        if arg is None and self.session.host_name and self.envelope.rcpt_tos:
            rule = self._owner._match(self.record, "DATA")
            if rule is not None:
                return await self._refuse(rule)
        self._in_data = True
        try:
            await super().smtp_DATA(arg)
        finally:
            self._in_data = False


class _Handler:
    def __init__(self, owner):
        self.owner = owner

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        rule = self.owner._match(server.record, "EHLO")
        if rule is not None:
            server.arm(rule)
            return [rule.reply()]
        session.host_name = hostname
        self.owner._set_helo(server.record, hostname)
        # aiosmtpd lists AUTH inside TLS even with no mechanism left.
        return [r for r in responses if r.strip() != "250-AUTH"]

    async def handle_HELO(self, server, session, envelope, hostname):
        rule = self.owner._match(server.record, "HELO")
        if rule is not None:
            server.arm(rule)
            return rule.reply()
        session.host_name = hostname
        self.owner._set_helo(server.record, hostname)
        return f"250 {server.hostname}"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.owner.auth_required and not session.authenticated:
            return "530 5.7.0 Authentication required"
        rule = self.owner._match(server.record, "MAIL")
        if rule is not None:
            server.arm(rule)
            return rule.reply()
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.owner.auth_required and not session.authenticated:
            return "530 5.7.0 Authentication required"
        rule = self.owner._match(server.record, "RCPT", address)
        if rule is not None:
            server.arm(rule)
            return rule.reply()
        cap = self.owner.max_recipients
        if cap is not None and len(envelope.rcpt_tos) >= cap:
            return "452 4.5.3 Too many recipients"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        return self.owner._end_of_data(server, envelope)


class _Controller(Controller):
    """Serves on a socket bound beforehand, so the port can never be lost to a race."""

    def __init__(self, owner, handler, sock, **kwargs):
        super().__init__(handler, hostname=HOST, port=sock.getsockname()[1], **kwargs)
        self._owner = owner
        self._sock = sock

    def factory(self):
        return _SMTP(self._owner, self.handler, **self.SMTP_kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock)


class SmtpServer:
    """An SMTP server on 127.0.0.1:<free port>; a context manager.

    deliver_to: a Dovecot fixture; each accepted message is added to the
        maildir of every recipient whose local part is one of its users.
    auth: {"user": "password"} enables AUTH PLAIN and LOGIN with these
        credentials (also without TLS, unless tls="require"); auth_required
        refuses MAIL before AUTH.
    tls: None, "offer" or "require" (STARTTLS, see the module's text);
        tls_names: the certificate's subjectAltName; tls_dir: where the
        certificate and key are written (default: a folder of its own,
        removed at stop).
    refusals: Refusal objects or their string forms (see Refusal.parse).
    max_recipients: replies 452 to RCPT past this many in one message.
    on_message(Received), on_command(session_id, line): called on the
        server's thread before it replies.
    """

    def __init__(self, deliver_to=None, auth=None, auth_required=False, refusals=(),
                 max_recipients=None, hostname="smtp.peer.test", on_message=None,
                 on_command=None, start_timeout=10.0, data_size_limit=64 << 20,
                 tls=None, tls_names=None, tls_dir=None, port=0):
        if auth_required and not auth:
            raise ValueError("auth_required needs credentials")
        if tls not in TLS_MODES:
            raise ValueError(f"tls must be one of {TLS_MODES}, not {tls!r}")
        self.tls = tls
        self.tls_names = tls_names or DEFAULT_TLS_NAMES
        self._tls_dir = tls_dir
        self._own_tls_dir = None
        self.cert_file = None
        self.key_file = None
        self.host = HOST
        self.port = None
        self._fixed_port = int(port)  # 0: a free one
        self.deliver_to = deliver_to
        self.auth = dict(auth) if auth else None
        self.auth_required = auth_required
        self.max_recipients = max_recipients
        self.hostname = hostname
        self.on_message = on_message
        self.on_command = on_command
        self.start_timeout = start_timeout
        self.data_size_limit = data_size_limit
        self._lock = threading.Condition()
        self._rules = [r if isinstance(r, Refusal) else Refusal.parse(r) for r in refusals]
        self._sessions = []
        self._received = []
        self._auth_attempts = []
        self._live = False
        self._controller = None
        self._connections = set()  # open connections; touched on the server's thread only

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self._controller is not None:
            raise PeerError("the SMTP server is already running")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((HOST, self._fixed_port))
            kwargs = dict(server_hostname=self.hostname, ready_timeout=self.start_timeout,
                          data_size_limit=self.data_size_limit, enable_SMTPUTF8=True,
                          auth_require_tls=self.auth is None or self.tls == "require")
            if self.auth is not None:
                kwargs["authenticator"] = self._authenticate
            elif self.tls is not None:
                # No credentials: no AUTH inside TLS either.
                kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
            if self.tls is not None:
                kwargs["tls_context"] = self._make_tls_context()
                kwargs["require_starttls"] = self.tls == "require"
            controller = _Controller(self, _Handler(self), sock, **kwargs)
            self.port = sock.getsockname()[1]
            controller.start()
        except BaseException as e:
            sock.close()
            self._remove_tls_dir()
            if isinstance(e, Exception):
                raise PeerError(f"the SMTP server did not start on {HOST}: {e}") from e
            raise
        self._controller = controller
        with self._lock:
            self._live = True

    def stop(self):
        controller, self._controller = self._controller, None
        with self._lock:
            self._live = False
        if controller is not None:
            # Clients still connected are cut off first, so that no socket is
            # left to the garbage collector when the loop ends.
            try:
                asyncio.run_coroutine_threadsafe(self._drop_connections(), controller.loop) \
                    .result(timeout=5)
            except Exception:
                pass
            controller.stop(no_assert=True)
        self._remove_tls_dir()

    def _make_tls_context(self):
        """Makes the self-signed certificate and the server's TLS context."""
        folder = self._tls_dir
        if folder is None:
            folder = self._own_tls_dir = tempfile.mkdtemp(prefix="ruv-smtp-tls.")
        cert = os.path.join(folder, "smtp-cert.pem")
        key = os.path.join(folder, "smtp-key.pem")
        command = ["openssl", "req", "-x509", "-newkey", "ec",
                   "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2",
                   "-addext", "subjectAltName=" + self.tls_names]
        old = os.umask(0o077)
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise PeerError(f"openssl could not make the test certificate: {e}") from e
        finally:
            os.umask(old)
        if done.returncode != 0:
            text = done.stderr.decode("utf-8", "replace").strip()
            raise PeerError(f"openssl could not make the test certificate: {text}")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.cert_file, self.key_file = cert, key
        return context

    def _remove_tls_dir(self):
        folder, self._own_tls_dir = self._own_tls_dir, None
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)

    async def _drop_connections(self):
        for connection in list(self._connections):
            if connection.transport is not None:
                connection.transport.close()
        for _ in range(3):
            await asyncio.sleep(0)

    # -- script -----------------------------------------------------------

    def refuse(self, rule, *args, **kwargs):
        """Adds a refusal: refuse(Refusal(...)), refuse("RCPT:550") or refuse("RCPT", 550, ...)."""
        if not isinstance(rule, Refusal):
            rule = Refusal(rule, *args, **kwargs) if args else Refusal.parse(rule)
        with self._lock:
            self._rules.append(rule)
        return rule

    def clear_refusals(self):
        with self._lock:
            self._rules.clear()

    # -- what was received ------------------------------------------------

    @property
    def sessions(self):
        with self._lock:
            return [SessionRecord(s.id, s.peer, list(s.commands), s.helo, s.auth_login)
                    for s in self._sessions]

    @property
    def commands(self):
        """Every command line received, in order, over all connections (no data lines)."""
        with self._lock:
            return [line for s in self._sessions for line in s.commands]

    @property
    def received(self):
        """Every message whose data ended, accepted or refused at EOD."""
        with self._lock:
            return list(self._received)

    @property
    def envelopes(self):
        """The accepted messages."""
        return [r for r in self.received if r.accepted]

    @property
    def auth_attempts(self):
        """(mechanism, login, success) for every AUTH that reached the credentials check."""
        with self._lock:
            return list(self._auth_attempts)

    def wait_for(self, count, timeout=10.0):
        """Waits until count messages were accepted; returns them or raises PeerError."""
        with self._lock:
            if not self._lock.wait_for(
                    lambda: sum(1 for r in self._received if r.accepted) >= count, timeout):
                got = sum(1 for r in self._received if r.accepted)
                raise PeerError(f"expected {count} messages within {timeout:g} s, got {got}")
            return [r for r in self._received if r.accepted]

    # -- called on the server's thread ------------------------------------

    def _new_session(self, peer):
        with self._lock:
            if not self._live:
                return None  # the controller's own start-up probe
            record = SessionRecord(len(self._sessions) + 1, peer)
            self._sessions.append(record)
            return record

    def _command(self, record, line):
        with self._lock:
            record.commands.append(line)
        if self.on_command is not None:
            self.on_command(record.id, line)

    def _set_helo(self, record, hostname):
        if record is not None:
            with self._lock:
                record.helo = hostname

    def _match(self, record, command, address=None):
        if record is None:
            return None
        with self._lock:
            for rule in self._rules:
                if rule.matches(command, address):
                    rule.seen += 1
                    if rule.nth is None or rule.seen in rule.nth:
                        return rule
        return None

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = self.auth is not None and self.auth.get(login) == password
        with self._lock:
            self._auth_attempts.append((mechanism, login, ok))
            if ok and server.record is not None:
                server.record.auth_login = login
        return AuthResult(success=ok, handled=False)

    def _end_of_data(self, server, envelope):
        record = server.record
        rule = self._match(record, "EOD")
        reply = rule.reply() if rule is not None else "250 2.0.0 OK: queued"
        data = bytes(envelope.original_content or b"")
        if rule is None and self.deliver_to is not None:
            try:
                self._deliver(envelope.rcpt_tos, data)
            except Exception as e:  # the client must not see 250 for a lost message
                logging.getLogger(__name__).error("delivery into the maildir failed: %s", e)
                reply = "451 4.3.0 Delivery into the test maildir failed"
        if rule is not None:
            server.arm(rule)
        with self._lock:
            item = Received(
                seq=len(self._received) + 1, session=record.id if record else 0,
                mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos), data=data,
                reply=reply, helo=record.helo if record else None,
                auth_login=record.auth_login if record else None,
                commands=list(record.commands) if record else [],
                tls=server.encrypted)
            self._received.append(item)
        if self.on_message is not None:
            self.on_message(item)
        with self._lock:
            self._lock.notify_all()
        return reply

    def _deliver(self, recipients, data):
        users = self.deliver_to.users
        for rcpt in recipients:
            local = rcpt.rsplit("@", 1)[0]
            if local in users:
                self.deliver_to.add_message(local, data)
            elif local.lower() in users:
                self.deliver_to.add_message(local.lower(), data)
