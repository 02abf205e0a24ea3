"""Real servers on loopback for tests: a private Dovecot (POP3) and a scriptable SMTP server."""
