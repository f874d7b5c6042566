#!/usr/bin/env python3
"""The layer check catches includes that reach up or across systems and detached threads outside
the Linux side, and passes a clean tree."""
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
module_spec = importlib.util.spec_from_file_location("check_layers", os.path.join(HERE, "..", "..", "scripts", "check-layers.py"))
check_layers = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_layers)


def make_tree(files):
    root = tempfile.mkdtemp()
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


BASE = {
    "common/error.h": "#pragma once\n",
    "platform/files.h": '#include "common/error.h"\n',
    "platform/linux/files.cpp": '#include "platform/files.h"\n#include "build_config.h"\nvoid f(std::thread t) { t.detach(); }\n',
    "storage/store.h": '#include "platform/files.h"\n',
    "app/app.h": '#include "storage/store.h"\n',
    "desktop/gtk/shell.h": '#include "app/app.h"\n#include "platform/linux/files.cpp"\n',
    "desktop/gtk/shell.cpp": '#include "shell.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(check_layers.check(make_tree(BASE)), [])

    def test_offences(self):
        cases = [
            ("platform/linux/files.cpp", '#include "app/app.h"\n', "platform/ may not include \"app/app.h\""),
            ("common/log.h", '#include "platform/files.h"\n', "common/ may not include"),
            ("storage/store.cpp", '#include "desktop/gtk/shell.h"\n', "storage/ may not include"),
            ("platform/windows/x.cpp", '#include "platform/linux/files.cpp"\n', "windows code includes"),
            ("desktop/win32/y.cpp", '#include "desktop/gtk/shell.h"\n', "windows code includes"),
            ("app/z.cpp", '#include "nowhere.h"\n', "which is no file under src/"),
            ("main.cpp", "int main() {}\n", "outside every layer folder"),
            ("shell/page.h", "#pragma once\n", "'shell/' is not a layer"),
            ("platform/windows/w.cpp", "void f(std::thread t) { t.detach(); }\n", "a detached thread outside the Linux side"),
            ("desktop/win32/z.cpp", "void f(std::thread t) { t.detach(); }\n", "a detached thread outside the Linux side"),
            ("platform/lookup.h", "void f(std::thread t) { t.detach(); }\n", "a detached thread outside the Linux side"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                found = check_layers.check(make_tree({**BASE, rel: text}))
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])
                self.assertTrue(found[0].startswith(f"src/{rel}:1:"), found[0])


if __name__ == "__main__":
    unittest.main()
