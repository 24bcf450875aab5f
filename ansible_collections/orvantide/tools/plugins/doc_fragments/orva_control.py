# -*- coding: utf-8 -*-
# The login options every module of this collection takes. Their defaults
# live in module_utils/orva_control.py (CONTROL_ARGS); the unit tests and
# ansible-test's validate-modules check that this text states the same.
from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  control_username:
    description: Control user to log in as.
    type: str
    default: admin
  control_password:
    description:
      - Its password; keep it in a vault.
      - Passed to C(orvaControl) on its standard input (C(--ControlPasswordFile -)),
        never on its command line nor in a file.
    type: str
    required: true
  control_address:
    description: Address of the daemon.
    type: str
    default: 127.0.0.1
  orva_control:
    description: Path of C(orvaControl).
    type: path
    default: /etc/orvantide/bin/orvaControl
notes:
  - Every C(orvaControl) run asks for its machine form (C(--json)). A failed
    request fails the task with C(orvaControl)'s one-line message as C(msg),
    its result code as C(code) and its exit status as C(rc).
'''
