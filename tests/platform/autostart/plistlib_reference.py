"""The launch agent as Python's plistlib writes it, and whether ours reads back the same.

Usage: plistlib_reference.py OURS.plist DATA ARG...
Writes plistlib's text for the same dictionary (sorted keys) to standard output; exits 0 when
OURS.plist parses to that dictionary, 3 when it parses to another one.
"""
import os
import plistlib
import sys

ours, data, command = sys.argv[1], sys.argv[2], sys.argv[3:]
expected = {
    "KeepAlive": {"SuccessfulExit": False},
    "Label": "app.vivavivodo.host",
    "ProcessType": "Interactive",
    "ProgramArguments": command,
    "RunAtLoad": True,
    "StandardErrorPath": os.path.join(data, "host-startup-error.log"),
    "StandardOutPath": os.path.join(data, "host-startup.log"),
    "ThrottleInterval": 15,
    "WorkingDirectory": data,
}
sys.stdout.buffer.write(plistlib.dumps(expected, sort_keys=True))
with open(ours, "rb") as f:
    parsed = plistlib.load(f)
sys.exit(0 if parsed == expected and type(parsed["ThrottleInterval"]) is int else 3)
