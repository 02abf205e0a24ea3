"""dovecot - a private Dovecot POP3 server on a free loopback port, for tests.

Each instance lives in its own temporary folder:

    <root>/dovecot.conf     the configuration (nothing from /etc/dovecot is read)
    <root>/passwd           users and passwords (passwd-file, {PLAIN.B64} scheme)
    <root>/mail/<user>/     each user's maildir (cur/, new/, tmp/), INBOX only
    <root>/home/<user>/     each user's home
    <root>/run/, state/     Dovecot's base_dir and state_dir
    <root>/dovecot.log      Dovecot's log; dovecot.out its stdout/stderr

A message is delivered by writing it to <maildir>/tmp/<name> and renaming it
to <maildir>/new/<name>, where <name> is unique and holds neither "/" nor ":".
This module names files "<seconds>.M<microseconds, 6 digits>P<pid>Q<seq>.<host>",
so that sorting names sorts messages by delivery time; Dovecot numbers new
messages in that order too. When the tests run as root the file must belong to
the mail user (the owner of the maildir). Dovecot sees new files at the next
POP3 login.

Run as root, Dovecot's own processes use the 'dovecot' and 'dovenull' users and
mail is read as 'nobody'; run as a normal user, everything runs as that user.

Dovecot leads its own process group and is stopped with it; it also gets
SIGTERM when the thread that started it ends (a parent-death signal), so start
it from a thread that outlives it, normally the main one. Each folder holds
owner.pid; a later start removes folders whose owner was killed. Set
RUV_PEERS_KEEP=1 to keep the folders for a look after a failure.
"""

import base64
import contextlib
import grp
import itertools
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = "127.0.0.1"
DOVECOT = "/usr/sbin/dovecot"
SETPRIV = "/usr/bin/setpriv"

_USER_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$")
_seq = itertools.count(1)
_seq_lock = threading.Lock()


class PeerError(RuntimeError):
    """A test peer failed to start or to do what was asked."""


def free_port(host=HOST):
    """A port on host that nobody listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def maildir_name():
    """A unique maildir file name (see the module comment for the form)."""
    with _seq_lock:
        seq = next(_seq)
    now = time.time()
    sec = int(now)
    usec = int((now - sec) * 1_000_000)
    host = socket.gethostname().replace("/", "\\057").replace(":", "\\072") or "localhost"
    return f"{sec}.M{usec:06d}P{os.getpid()}Q{seq}.{host}"


def deliver_to_maildir(maildir, raw, uid=None, gid=None):
    """Writes raw (bytes) into maildir/new through maildir/tmp; returns the path."""
    if not isinstance(raw, (bytes, bytearray)):
        raise TypeError("a message is bytes")
    name = maildir_name()
    tmp = os.path.join(maildir, "tmp", name)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        view = memoryview(raw)
        while view:
            n = os.write(fd, view)
            view = view[n:]
        if uid is not None and os.geteuid() == 0:
            os.fchown(fd, uid, gid)
    finally:
        os.close(fd)
    final = os.path.join(maildir, "new", name)
    os.rename(tmp, final)
    return final


def make_private_dir(prefix):
    """A fresh folder under $TMPDIR marked with our pid; first removes folders
    of the same prefix whose owner died without cleaning up (killed)."""
    base = tempfile.gettempdir()
    now = time.time()
    try:
        names = [n for n in os.listdir(base) if n.startswith(prefix)]
    except OSError:
        names = []
    for name in names:
        path = os.path.join(base, name)
        try:
            st = os.lstat(path)
            if st.st_uid != os.geteuid() or now - st.st_mtime < 60:
                continue
            with open(os.path.join(path, "owner.pid")) as f:
                owner = int(f.read().strip() or 0)
        except (OSError, ValueError):
            continue
        if owner > 0 and not _alive(owner) and not _alive(_read_pid(
                os.path.join(path, "run", "master.pid"))):
            shutil.rmtree(path, ignore_errors=True)
    path = tempfile.mkdtemp(prefix=prefix)
    with open(os.path.join(path, "owner.pid"), "w") as f:
        f.write(f"{os.getpid()}\n")
    return path


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def _alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _tail(path, lines=40):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - 16384))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


def _check_user(user):
    if not isinstance(user, str) or not _USER_RE.match(user):
        raise ValueError(f"unusable test user name {user!r}")


class Dovecot:
    """A private Dovecot serving POP3 on 127.0.0.1:<free port>.

    users: {"alice": "secret", ...}. Use as a context manager, or call
    start() and stop(). start_timeout bounds the wait for the greeting.
    """

    def __init__(self, users, start_timeout=30.0, greeting="Dovecot ready.",
                 keep=None, extra_config="", port=0):
        if not users:
            raise ValueError("Dovecot needs at least one user")
        for user in users:
            _check_user(user)
        self._users = dict(users)
        self.start_timeout = float(start_timeout)
        self.greeting = greeting
        # A token of this server's own in its greeting: the start-up wait then knows its
        # Dovecot from another server that took the picked port first (another test's Dovecot
        # answers "+OK" just as well, and its users and mail are not this test's).
        self._token = None
        self.extra_config = extra_config
        self.keep = bool(os.environ.get("RUV_PEERS_KEEP")) if keep is None else keep
        self.host = HOST
        self.port = None
        self._fixed_port = int(port)  # 0: a free one
        self.root = None
        self._proc = None
        self._lock = threading.Lock()
        self._root_mode = os.geteuid() == 0
        if self._root_mode:
            nobody = pwd.getpwnam("nobody")
            self.mail_uid, self.mail_gid = nobody.pw_uid, nobody.pw_gid
            self._internal_user, self._login_user = "dovecot", "dovenull"
            self._internal_group = grp.getgrgid(pwd.getpwnam("dovecot").pw_gid).gr_name
        else:
            me = pwd.getpwuid(os.getuid())
            self.mail_uid, self.mail_gid = os.getuid(), os.getgid()
            self._internal_user = self._login_user = me.pw_name
            self._internal_group = grp.getgrgid(os.getgid()).gr_name

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self._proc is not None:
            raise PeerError("Dovecot is already running")
        self.root = make_private_dir("ruv-dovecot.")
        try:
            os.chmod(self.root, 0o711)
            for sub in ("mail", "home"):
                os.mkdir(os.path.join(self.root, sub), 0o755)
            for user in self._users:
                self._make_user_dirs(user)
            self._write_passwd()
            self._launch()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Stops Dovecot and all its processes, then removes the folder."""
        proc, self._proc = self._proc, None
        if proc is not None:
            _stop_group(proc)
        if self.root and self.keep:
            # Kept on purpose: no later start may sweep it away.
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(self.root, "owner.pid"))
        elif self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            if not os.path.exists(self.root):
                self.root = None

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    # -- users and mail ---------------------------------------------------

    @property
    def users(self):
        return dict(self._users)

    def add_user(self, user, password):
        """Adds (or changes) a user; Dovecot rereads the passwd-file on change."""
        _check_user(user)
        with self._lock:
            self._users[user] = password
            self._make_user_dirs(user)
            self._write_passwd()

    def maildir(self, user):
        if user not in self._users:
            raise KeyError(f"no Dovecot user {user!r}")
        return os.path.join(self.root, "mail", user)

    def add_message(self, user, raw):
        """Delivers raw (bytes) into user's INBOX; returns the file's path."""
        return deliver_to_maildir(self.maildir(user), raw, self.mail_uid, self.mail_gid)

    def message_paths(self, user):
        """Paths of the messages in user's maildir (cur and new), oldest first."""
        box = self.maildir(user)
        found = []
        for sub in ("cur", "new"):
            folder = os.path.join(box, sub)
            for name in os.listdir(folder):
                if not name.startswith("."):
                    found.append((name.split(":", 1)[0], os.path.join(folder, name)))
        return [path for _, path in sorted(found)]

    def messages(self, user):
        """The messages in user's maildir (cur and new) as bytes, oldest first."""
        out = []
        for path in self.message_paths(user):
            try:
                with open(path, "rb") as f:
                    out.append(f.read())
            except FileNotFoundError:
                pass  # moved from new/ to cur/ while we looked
        return out

    @property
    def log_path(self):
        return os.path.join(self.root, "dovecot.log")

    def log_tail(self, lines=40):
        text = _tail(os.path.join(self.root, "dovecot.out"), lines)
        log = _tail(self.log_path, lines)
        return (text + "\n" + log).strip() if text else log

    # -- internals --------------------------------------------------------

    def _make_user_dirs(self, user):
        box = os.path.join(self.root, "mail", user)
        home = os.path.join(self.root, "home", user)
        for path in (box, os.path.join(box, "cur"), os.path.join(box, "new"),
                     os.path.join(box, "tmp"), home):
            os.makedirs(path, 0o700, exist_ok=True)
            if self._root_mode:
                os.chown(path, self.mail_uid, self.mail_gid)

    def _write_passwd(self):
        lines = []
        for user, password in self._users.items():
            b64 = base64.b64encode(password.encode("utf-8")).decode("ascii")
            lines.append(f"{user}:{{PLAIN.B64}}{b64}\n")
        path = os.path.join(self.root, "passwd")
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("".join(lines))
        if self._root_mode:
            # The auth process reads the file as the internal user.
            os.chown(tmp, 0, grp.getgrnam(self._internal_group).gr_gid)
            os.chmod(tmp, 0o640)
        os.replace(tmp, path)

    def _config(self, port):
        r = self.root
        unprivileged = "" if self._root_mode else """
service anvil {
  chroot =
}
service pop3-login {
  chroot =
}
"""
        return f"""# Private test instance; nothing else is read.
base_dir = {r}/run
state_dir = {r}/state
instance_name = ruv-test-{os.path.basename(r)}
protocols = pop3
listen = {HOST}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
auth_verbose = yes
log_path = {r}/dovecot.log
login_greeting = {self.greeting} [{self._token}]
default_internal_user = {self._internal_user}
default_internal_group = {self._internal_group}
default_login_user = {self._login_user}
first_valid_uid = {self.mail_uid}
last_valid_uid = {self.mail_uid}
first_valid_gid = {self.mail_gid}
last_valid_gid = {self.mail_gid}
mail_location = maildir:{r}/mail/%u
mail_max_userip_connections = 200
shutdown_clients = yes
passdb {{
  driver = passwd-file
  args = username_format=%u {r}/passwd
}}
userdb {{
  driver = static
  args = uid={self.mail_uid} gid={self.mail_gid} home={r}/home/%u
}}
# No growing delay after failed logins from the same address: tests fail
# logins on purpose, one after another.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = {HOST}
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
{unprivileged}
{self.extra_config}
"""

    def _launch(self):
        conf = os.path.join(self.root, "dovecot.conf")
        deadline = time.monotonic() + self.start_timeout
        attempts = 0
        while True:
            attempts += 1
            port = self._fixed_port or free_port()
            self._token = secrets.token_hex(8)
            with open(conf, "w") as f:
                f.write(self._config(port))
            # Each attempt starts with empty logs, so that what they say is about it.
            if os.path.exists(self.log_path):
                os.unlink(self.log_path)
            out = open(os.path.join(self.root, "dovecot.out"), "wb")
            try:
                argv = [DOVECOT, "-F", "-c", conf]
                if os.access(SETPRIV, os.X_OK):
                    # Dovecot goes when whoever started it goes, however that ends.
                    argv = [SETPRIV, "--pdeathsig", "TERM", "--"] + argv
                env = {k: v for k, v in os.environ.items()
                       if k not in ("LD_PRELOAD", "LISTEN_FDS", "LISTEN_PID")}
                self._proc = subprocess.Popen(
                    argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    start_new_session=True, env=env, close_fds=True)
            finally:
                out.close()
            self.port = port
            outcome = self._await_greeting(deadline)
            if outcome == "ready":
                return
            proc, self._proc = self._proc, None
            _stop_group(proc)
            if (outcome == "port taken" and not self._fixed_port and attempts < 8
                    and time.monotonic() < deadline):
                continue
            why = {"port taken": "its port was taken on every try",
                   "exited": "it exited during start-up",
                   "timeout": f"no POP3 greeting within {self.start_timeout:g} s"}[outcome]
            raise PeerError(f"Dovecot did not start on {HOST}:{port}: {why}.\n"
                            f"--- log tail ({self.root}) ---\n{self.log_tail()}")

    def _await_greeting(self, deadline):
        while time.monotonic() < deadline:
            exited = self._proc.poll() is not None
            # Dovecot goes on trying a taken port for seconds before it gives up.
            if "Address already in use" in self.log_tail(200):
                return "port taken"
            if exited:
                return "exited"
            try:
                with socket.create_connection((HOST, self.port), timeout=2.0) as s:
                    s.settimeout(max(0.1, min(1.0, deadline - time.monotonic())))
                    line = s.makefile("rb").readline(512)
                if line.startswith(b"+OK") and f"[{self._token}]".encode() in line:
                    return "ready"
            except OSError:
                pass
            time.sleep(0.05)
        return "timeout"


def group_members(pgid):
    """Live (not zombie) processes whose process group is pgid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid pgrp ...": comm may hold anything, so split after ")".
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) >= 3 and fields[0] != b"Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def _stop_group(proc, grace=0.5):
    """Ends proc and every process in its group (it leads its own session).

    Dovecot's master may take seconds to shut down while a login process is
    busy; a test's server keeps nothing worth a clean shutdown, so whatever is
    left after a short grace is killed: the children first, so that the master
    can still reap them, then the master.
    """
    pgid = proc.pid
    try:
        os.killpg(pgid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10.0
    while time.monotonic() < deadline:
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        members = group_members(pgid)
        if not members:
            break
        children = [pid for pid in members if pid != pgid]
        for pid in children or members:  # the master only when it is alone
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        grace = 0.2
    proc.wait()
