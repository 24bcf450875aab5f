# -*- coding: utf-8 -*-
# The login options every module of this collection takes.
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
    description: Its password; keep it in a vault. Passed to C(orvaControl) on its standard input (C(--ControlPasswordFile -)), never on its command line nor in a file.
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
  - A failure carries C(orvaControl)'s exit status as C(rc) and its message in C(msg).
'''
