#!/usr/bin/python3
"""The collection's daemon_contract.py holds the values of the C++ programs'
common/daemon_contract.h: every literal constant of the header, under its
Python name (kControlPort is CONTROL_PORT), and nothing else.

usage: test_daemon_contract.py
"""
import ast
import os
import re
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = os.path.join(TOP, "common/daemon_contract.h")
MODULE = os.path.join(TOP, "ansible_collections/orvantide/tools/plugins/module_utils/daemon_contract.py")


def header_constants(text):
    """{name: value} of `inline constexpr TYPE kName = LITERAL;` lines."""
    found = {}
    for m in re.finditer(r'inline constexpr [\w\s\*]+? k(\w+) = ("(?:[^"\\]|\\.)*"|-?\d+);', text):
        camel, literal = m.groups()
        python = re.sub(r"(?<!^)(?=[A-Z])", "_", camel).upper()
        found[python] = ast.literal_eval(literal)
    return found


def module_constants(text):
    found = {}
    for node in ast.parse(text).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
            if name.isupper():
                found[name] = ast.literal_eval(node.value)
    return found


class Contract(unittest.TestCase):
    def test_module_equals_header(self):
        with open(HEADER) as f:
            header = header_constants(f.read())
        with open(MODULE) as f:
            module = module_constants(f.read())
        self.assertIn("CONTROL_PORT", header)  # the reader of the header still finds it
        self.assertEqual(module, header)

    def test_reader_of_the_header(self):
        text = ('inline constexpr int kControlPort = 16699;\n'
                'inline constexpr const char* kUnsetValue = "RI\\"Z";\n'
                'inline constexpr const char* kControlPortText = ORVA_CONTROL_PORT_TEXT;\n')
        self.assertEqual(header_constants(text), {"CONTROL_PORT": 16699, "UNSET_VALUE": 'RI"Z'})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
