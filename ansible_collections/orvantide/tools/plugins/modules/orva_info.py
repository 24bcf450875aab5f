#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orva_info
short_description: Facts about orvadaemon
description:
  - Asks the daemon, through the installed C(orvaControl), for its version
    (C(--GetDaemonVersion)), its time (C(--GetDaemonTimeStamp)), its control
    users (C(--ListUsers)) and its data stores (C(--GetDBInfo)), and returns
    them as the fact C(orvadaemon). Never changes anything.
  - The clock skew is the daemon's time minus this host's, from the middle of
    the query window, the definition C(check_orvadaemon) and
    C(sitediag-summary) use too. C(orvaControl) prints the daemon's time to
    the second, so the daemon's time is taken as the middle of that second,
    and the skew is known within C(clock_skew_window_seconds) (half a second
    plus half the request's duration, plus the skew's rounding to the
    millisecond).
version_added: "4.0.0"
options:
  data_stores:
    description: Data stores to describe.
    type: list
    elements: str
    default: [kra, daemondata]
extends_documentation_fragment:
  - orvantide.tools.orva_control
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
author: orvantide administration tools team
'''

EXAMPLES = r'''
- name: Daemon facts
  orvantide.tools.orva_info:
    control_password: "{{ vault_orva_control_password }}"

- name: Clock within 5 s
  ansible.builtin.assert:
    that: ansible_facts.orvadaemon.clock_skew_seconds | abs <= 5
'''

RETURN = r'''
ansible_facts:
  description: Facts under C(orvadaemon).
  returned: success
  type: complex
  contains:
    orvadaemon:
      description: >-
        version, time (as printed), time_epoch, clock_skew_seconds (daemon
        minus host in seconds, to the millisecond), clock_skew_window_seconds
        (the true skew lies within clock_skew_seconds plus or minus this),
        users, data_stores (name to text).
      type: dict
      returned: success
'''

import math
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control


def text_of(module, action, *params):
    rc, out, err = orva_control.run(module, action, *params)
    if rc != 0:
        orva_control.fail(module, action, rc, out, err)
    return out.rstrip("\n")


def clock_skew(daemon_second, before, after):
    """(skew, window) in seconds: the daemon's time minus this host's at the
    middle of the query window [before, after]. The daemon's time is known
    to the second only, so it stands for the middle of that second; the
    window is that half second plus half the query, plus what rounding the
    skew to the millisecond moved it, so that the window still holds the
    truth (rounded up to the nanosecond first: float noise is no width)."""
    middle = (before + after) / 2
    skew = daemon_second + 0.5 - middle
    shown = round(skew, 3)
    window = 0.5 + (after - before) / 2 + abs(skew - shown)
    return shown, math.ceil(round(window * 1000, 6)) / 1000


def main():
    options = dict(data_stores=dict(type="list", elements="str", default=["kra", "daemondata"]))
    options.update(orva_control.CONTROL_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)

    before = time.time()
    printed = text_of(module, "GetDaemonTimeStamp")
    after = time.time()
    # orvaControl prints the daemon's time in this host's local time, as
    # ctime does; anything else is its failure message.
    try:
        daemon_time = time.mktime(time.strptime(printed, "%a %b %d %H:%M:%S %Y"))
    except ValueError:
        orva_control.fail(module, "GetDaemonTimeStamp", 0, printed, "")
    skew, window = clock_skew(daemon_time, before, after)

    facts = dict(
        version=text_of(module, "GetDaemonVersion"),
        time=printed,
        time_epoch=int(daemon_time),
        clock_skew_seconds=skew,
        clock_skew_window_seconds=window,
        users=orva_control.user_list(module),
        data_stores=dict((db, text_of(module, "GetDBInfo", "--DBType", db))
                         for db in module.params["data_stores"]),
    )
    module.exit_json(changed=False, ansible_facts=dict(orvadaemon=facts))


if __name__ == "__main__":
    main()
