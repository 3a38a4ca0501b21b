#!/usr/bin/env python3
"""Test helper: fetches every mail of a POP3 mailbox and prints each as a
mail reader decodes it (RFC 2047 headers, the body in its charset):

    Subject: ...      (and From, To, Cc, Date, X-Mailer, Content-Type)
    --body--
    <body>
    --end--

Usage: read_mail.py PORT USER PASSWORD"""
import email
import email.policy
import poplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
pop = poplib.POP3("127.0.0.1", port, timeout=10)
pop.user(user)
pop.pass_(password)
count = pop.stat()[0]
out = sys.stdout.buffer
for n in range(1, count + 1):
    raw = b"\r\n".join(pop.retr(n)[1]) + b"\r\n"
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("Subject", "From", "To", "Cc", "Date", "X-Mailer", "Content-Type"):
        if msg[name] is not None:
            out.write(f"{name}: {msg[name]}\n".encode("utf-8"))
    out.write(b"--body--\n")
    out.write(msg.get_content().replace("\r\n", "\n").encode("utf-8"))
    out.write(b"--end--\n")
pop.quit()
