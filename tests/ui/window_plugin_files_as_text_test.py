#!/usr/bin/python3
"""The plug-in file reads of window_plugin_files_test.py in a window whose web process lacks the
window host's module: the program started from a folder of its own without page-extension/, so that
bytes reach the page as text, and every check holds there too."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_pairing_test  # noqa: E402
import window_plugin_files_test as files  # noqa: E402


def folder_without_module(host):
    """The test host and the window host linked into a new folder, beside the built-in plug-ins."""
    built = os.path.dirname(os.path.realpath(host))
    folder = tempfile.mkdtemp(prefix="vorpane-no-module-")
    for name in (os.path.basename(host), "vorpane-window"):
        try:
            os.link(os.path.join(built, name), os.path.join(folder, name))
        except OSError:
            shutil.copy2(os.path.join(built, name), os.path.join(folder, name))
    if os.path.isdir(os.path.join(built, "resources")):
        os.symlink(os.path.join(built, "resources"), os.path.join(folder, "resources"))
    return folder


if __name__ == "__main__":
    folder = folder_without_module(sys.argv[1])
    window_pairing_test.HOST = os.path.join(folder, os.path.basename(sys.argv[1]))
    files.WITH_MODULE = False
    try:
        window_pairing_test.run("vorpane-plugin-files-text-", files.scenario, prepare=files.prepare)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
