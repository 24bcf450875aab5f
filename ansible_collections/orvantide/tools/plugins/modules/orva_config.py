#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orva_config
short_description: Set fields of orvadaemon's configuration file
description:
  - Sets named fields of C(/etc/orvantide/RelayHarbourd.conf) through the
    installed C(orvaControl); reads them with C(--ReadConfig) and writes with
    C(--WriteConfig) only when a value differs, then reads the file again to
    confirm the write (C(orvaControl) reports a file it cannot write to syslog
    only).
  - Fields left out stay as they are. C(orvaControl) rewrites the whole file
    from its values, so C(workDir) is set to C(/etc/orvantide/) by any write.
  - The proxy password never shows in a diff, a result, a log or a command line.
  - A text value that is not valid UTF-8 or holds a character XML 1.0
    cannot hold (a control character other than tab, LF and CR) is refused
    before C(orvaControl) runs, with C(orvaControl)'s message for that
    option; nothing is written.
  - Logs in as the control user C(admin); C(orvaControl) allows the
    configuration actions to that user only.
version_added: "4.0.0"
options:
  backlog:
    description: Listen backlog (C(backlog)).
    type: int
  log_level:
    description: Daemon log level (C(logLevel)), 0 to 999.
    type: int
  log_max:
    description: Daemon log size limit in kB (C(logMax)).
    type: int
  log_queue_length:
    description: Daemon log queue length (C(logQLen)).
    type: int
  io_threads_min:
    description: Minimum of I/O threads (C(ioMin)).
    type: int
  io_threads_max:
    description: Maximum of I/O threads (C(ioMax)).
    type: int
  work_threads_min:
    description: Minimum of worker threads (C(workMin)).
    type: int
  work_threads_max:
    description: Maximum of worker threads (C(workMax)).
    type: int
  daemon_port:
    description: The daemon's service port (C(daemonPort)).
    type: str
  proxy_ip:
    description: Proxy address (C(proxyIP)).
    type: str
  proxy_port:
    description: Proxy port (C(proxyPort)).
    type: str
  proxy_user:
    description: Proxy user (C(proxyUser)).
    type: str
  proxy_password:
    description:
      - Proxy password (C(proxyPass)); never shown.
      - Passed to C(orvaControl) on its standard input (C(--DaemonProxyPassFile -),
        the line after the control password), never on its command line, so it
        cannot hold a line feed.
    type: str
extends_documentation_fragment:
  - orvantide.tools.orva_control
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author: orvantide administration tools team
'''

EXAMPLES = r'''
- name: Daemon log level 3, proxy set
  orvantide.tools.orva_config:
    control_password: "{{ vault_orva_control_password }}"
    log_level: 3
    proxy_ip: 10.0.0.8
    proxy_port: "3128"
    proxy_user: relay
    proxy_password: "{{ vault_orva_proxy_password }}"
'''

RETURN = r'''
changed_fields:
  description: Names of the fields that differed (and were written unless in check mode).
  returned: always
  type: list
  elements: str
config:
  description: The requested fields after the run (the proxy password left out).
  returned: always
  type: dict
'''

import xml.etree.ElementTree as ET

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control

# parameter: (file element, orvaControl option, number width in bits or 0 for
# text, orvaControl's message when it refuses the value)
FIELDS = {
    "backlog": ("backlog", "DaemonBackLog", 32, "--DParamBackLog invalid value"),
    "log_level": ("logLevel", "DaemonLogLevel", 16, "--DParamLogLevel invalid value"),
    "log_max": ("logMax", "DaemonMaxLog", 32, "--DParamMaxLog invalid value"),
    "log_queue_length": ("logQLen", "DaemonLogQLen", 32, "--DParamLogQLen invalid value"),
    "io_threads_min": ("ioMin", "IOThMin", 32, "--DParamIOThMin invalid value"),
    "io_threads_max": ("ioMax", "IOThMax", 32, "--DParamIOThMax invalid value"),
    "work_threads_min": ("workMin", "WorkThMin", 32, "--DParamWorkThMin invalid value"),
    "work_threads_max": ("workMax", "WorkThMax", 32, "--DParamWorkThMax invalid value"),
    "daemon_port": ("daemonPort", "DaemonPort", 0, "--DParamDaemonPort invalid value"),
    "proxy_ip": ("proxyIP", "DaemonProxyIP", 0, "--DParamProxyIP invalid value"),
    "proxy_port": ("proxyPort", "DaemonProxyPort", 0, "--DParamProxyPort invalid value"),
    "proxy_user": ("proxyUser", "DaemonProxyUser", 0, "--DParamProxyUser invalid value"),
    "proxy_password": ("proxyPass", "DaemonProxyPass", 0, "--DParamProxyPass invalid value"),
}
SECRET = "proxy_password"
UNSET = "RIRUZO"  # the file's placeholder for a value that is not set


def element_value(root, element, bits):
    """The value as orvaControl reads it: the first element of that name in
    document order; None when missing, the placeholder or not a clean number."""
    if root is None:
        return None
    node = next(root.iter(element), None)
    if node is None:
        return None
    text = "".join(node.itertext())
    if not text:
        return None
    if bits == 0:
        return None if text.startswith(UNSET) else text
    if not text.isdigit():
        return None
    return int(text) & ((1 << bits) - 1)


def read_config(module):
    rc, out, err = orva_control.run(module, "ReadConfig")
    # Success prints the daemon's state, then "+" and the file's text; the
    # text holds the proxy password, so it never goes into a result. A
    # failure is one line of text (for a user other than admin, "Daemon user
    # authentication failed").
    if rc != 0 or not out.startswith("Daemon ") or "\n+" not in out:
        orva_control.fail(module, "ReadConfig", rc, out, err, show_output="\n+" not in out)
    text = out.split("\n+", 1)[1].rstrip("\n")
    if text.startswith("Invalid config"):
        return None
    try:
        return ET.fromstring(text.encode("utf-8"))
    except ET.ParseError as e:
        module.fail_json(msg="orvaControl --ReadConfig printed a configuration that does not parse: %s" % e)


def refusal(wanted):
    """Why a requested value cannot be written, or None. Text that XML cannot
    hold is refused here, before orvaControl runs, in orvaControl's own words:
    written, it would leave a file that no later run can read."""
    for name in sorted(wanted):
        value, bits, message = wanted[name], FIELDS[name][2], FIELDS[name][3]
        if bits:
            if not 0 <= value < (1 << bits):
                return "%s: %d is outside 0..%d" % (name, value, (1 << bits) - 1)
            continue
        if value == "":
            return "%s: an empty value cannot be written (orvaControl cannot unset a field)" % name
        fault = orva_control.xml_text_fault(value)
        if fault:
            return "%s: %s (%s)" % (name, message, fault)
        if name == SECRET:
            fault = orva_control.line_fault(name, value)
            if fault:
                return fault
    return None


def shown(name, value):
    if name == SECRET:
        return "(set, hidden)" if value is not None else "(not set)"
    return value


def main():
    options = dict((name, dict(type="int" if bits else "str", no_log=(name == SECRET)))
                for name, (_, _, bits, _) in FIELDS.items())
    options.update(orva_control.CONTROL_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)

    wanted = dict((n, module.params[n]) for n in FIELDS if module.params[n] is not None)
    fault = refusal(wanted)
    if fault:
        module.fail_json(msg=fault)

    root = read_config(module)
    current = dict((n, element_value(root, FIELDS[n][0], FIELDS[n][2])) for n in wanted)
    changed = sorted(n for n in wanted if current[n] != wanted[n])

    result = dict(changed=bool(changed), changed_fields=changed,
                  config=dict((n, v) for n, v in wanted.items() if n != SECRET))
    if module._diff:
        result["diff"] = dict(
            before_header="RelayHarbourd.conf", after_header="RelayHarbourd.conf",
            before="".join("%s: %s\n" % (n, shown(n, current[n])) for n in changed),
            after="".join("%s: %s\n" % (n, shown(n, wanted[n]) if n != SECRET else "(changed, hidden)")
                          for n in changed))
    if changed and not module.check_mode:
        params, passwords = [], {}
        for name in changed:
            if name == SECRET:  # on standard input, never on the command line
                passwords[FIELDS[name][1] + "File"] = (name, wanted[name])
            else:
                params += ["--" + FIELDS[name][1], str(wanted[name])]
        rc, out, err = orva_control.run(module, "WriteConfig", *params, **passwords)
        if rc != 0 or out.strip():
            orva_control.fail(module, "WriteConfig", rc, out, err)
        root = read_config(module)
        still = [n for n in changed if element_value(root, FIELDS[n][0], FIELDS[n][2]) != wanted[n]]
        if still:
            module.fail_json(msg="orvaControl --WriteConfig left %s unchanged; its syslog line names the cause"
                             % ", ".join(still), changed_fields=changed)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
