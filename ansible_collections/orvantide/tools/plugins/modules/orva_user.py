#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orva_user
short_description: Make an orvadaemon control user present or absent
description:
  - Lists the daemon's control users with C(orvaControl --ListUsers), then
    adds the user (C(--AddUser) with C(--AddUserName) and C(--AddUserPassFile -))
    or deletes it (C(--DeleteUser)) only when needed.
  - The daemon has no request to change a password, so an existing user keeps
    its password.
  - Adding and deleting users is allowed to the control user C(admin) only.
  - A failed request fails the task with C(orvaControl)'s message as C(msg),
    its result code as C(code) and its exit status as C(rc).
version_added: "4.0.0"
options:
  name:
    description:
      - The user name, as the daemon takes it (blanks included).
      - A name with a line break is refused before C(orvaControl) runs, the
        daemon lists its users one name per line.
    type: str
    required: true
  password:
    description:
      - Password of a new user; required with I(state=present).
      - Passed to C(orvaControl) on its standard input (C(--AddUserPassFile -),
        the line after the control password), never on its command line, so it
        cannot hold a line feed.
    type: str
  state:
    description: Whether the user should exist.
    type: str
    choices: [present, absent]
    default: present
extends_documentation_fragment:
  - orvantide.tools.orva_control
attributes:
  check_mode:
    description: Can run in check mode and return what would change.
    support: full
    details: Lists the users, never adds nor deletes; the result says what would change.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
author: orvantide administration tools team (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Operator account
  orvantide.tools.orva_user:
    control_password: "{{ vault_orva_control_password }}"
    name: operator
    password: "{{ vault_orva_operator_password }}"

- name: No guest account
  orvantide.tools.orva_user:
    control_password: "{{ vault_orva_control_password }}"
    name: guest
    state: absent
'''

RETURN = r'''
users:
  description: The daemon's control users after the run (as they would be, in check mode).
  returned: success
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control


def main():
    options = dict(name=dict(type="str", required=True),
                   password=dict(type="str", no_log=True),
                   state=dict(type="str", choices=["present", "absent"], default="present"))
    options.update(orva_control.CONTROL_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True,
                           required_if=[("state", "present", ["password"])])
    name, state = module.params["name"], module.params["state"]
    # Refused before anything runs: the name must stay one entry of the
    # daemon's list, the password one line of orvaControl's standard input.
    fault = orva_control.name_fault("name", name)
    if not fault and state == "present":
        fault = orva_control.line_fault("password", module.params["password"])
    if fault:
        module.fail_json(msg=fault)

    users = orva_control.user_list(module)
    present = name in users
    changed = present != (state == "present")
    if changed and not module.check_mode:
        if state == "present":
            orva_control.run(module, "AddUser", "--AddUserName", name,
                             AddUserPassFile=("password", module.params["password"]))
        else:
            orva_control.run(module, "DeleteUser", "--AddUserName", name)
    if changed:
        users = users + [name] if state == "present" else [u for u in users if u != name]
    module.exit_json(changed=changed, users=users)


if __name__ == "__main__":
    main()
