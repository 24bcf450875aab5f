#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orva_info
short_description: Information about orvadaemon
description:
  - Asks the daemon, through the installed C(orvaControl), for its version
    (C(--GetDaemonVersion)), its time (C(--GetDaemonTimeStamp)), its control
    users (C(--ListUsers)) and its data stores (C(--GetDBInfo)), and returns
    them as C(orvadaemon). Never changes anything.
  - Any of these requests that fails, a data store the daemon does not know
    included, fails the task with C(orvaControl)'s message as C(msg), its
    result code as C(code) and its exit status as C(rc).
  - The clock skew is C(orvaControl)'s, the daemon's time minus this host's
    from the middle of the request, the definition C(check_orvadaemon) and
    C(sitediag-summary) use too.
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
    description: Can run in check mode and return what would change.
    support: full
    details: The module changes nothing.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
author: orvantide administration tools team (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Daemon information
  orvantide.tools.orva_info:
    control_password: "{{ vault_orva_control_password }}"
  register: orva

- name: Clock within 5 s
  ansible.builtin.assert:
    that: orva.orvadaemon.clock_skew_seconds | abs <= 5 + orva.orvadaemon.clock_skew_window_seconds
'''

RETURN = r'''
orvadaemon:
  description: What the daemon answered.
  returned: success
  type: dict
  contains:
    version:
      description: The daemon's version text.
      returned: success
      type: str
      sample: orvadaemon 4.0.0.29
    time:
      description: The daemon's time as C(orvaControl --GetDaemonTimeStamp) prints it, in this host's local time.
      returned: success
      type: str
      sample: Thu Dec 17 10:26:00 2026
    time_epoch:
      description: The daemon's time in seconds since the epoch, microseconds as the fraction.
      returned: success
      type: float
      sample: 1797503160.123456
    clock_skew_seconds:
      description: The daemon's time minus this host's, in seconds, from the middle of the request.
      returned: success
      type: float
      sample: -0.012
    clock_skew_window_seconds:
      description: The true skew lies within C(clock_skew_seconds) plus or minus this.
      returned: success
      type: float
      sample: 0.001
    users:
      description: The daemon's control users, in its order.
      returned: success
      type: list
      elements: str
      sample: [admin, operator]
    data_stores:
      description:
        - Per data store of I(data_stores), the daemon's information about it
          as C(orvaControl --GetDBInfo --json) gives it (C(result.info)), an
          object with C(text) where the reply is plain text.
      returned: success
      type: dict
      sample: {"kra": {"text": "kra: 0 records"}}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control


def info(version, stamp, users, stores):
    """The module's result from orvaControl's results: pure, for the tests."""
    return dict(version=version, time=stamp["text"], time_epoch=stamp["epoch"],
                clock_skew_seconds=stamp["skew_seconds"],
                clock_skew_window_seconds=stamp["skew_window_seconds"], users=users,
                data_stores=dict((name, result["info"]) for name, result in stores.items()))


def main():
    options = dict(data_stores=dict(type="list", elements="str", default=["kra", "daemondata"]))
    options.update(orva_control.CONTROL_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)

    stamp = orva_control.run(module, "GetDaemonTimeStamp")
    version = orva_control.run(module, "GetDaemonVersion")
    users = orva_control.user_list(module)
    stores = dict((db, orva_control.run(module, "GetDBInfo", "--DBType", db))
                  for db in module.params["data_stores"])
    module.exit_json(changed=False, orvadaemon=info(version, stamp, users, stores))


if __name__ == "__main__":
    main()
