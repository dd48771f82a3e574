# Plug-ins in the program's own window: a test plug-in approved and run from a fake phone's press.
# The phone link listens on port 8765: in a network namespace of its own, and serial all the same.
vorpane_window_test(ui.window_plugins window_plugins_test.py NETNS)
# Approval before any plug-in code runs, across two starts; a folder claiming a built-in plug-in's id
# refused; a failed plug-in tried again on the five-second passes.
vorpane_window_test(ui.window_plugin_approval window_plugin_approval_test.py NETNS TIMEOUT 750)
# A plug-in's file reads through the window host: the bytes, the refusals, the deny-list.
vorpane_window_test(ui.window_plugin_files window_plugin_files_test.py NETNS)
# The same reads where the web process lacks the window host's module: the bytes come as text.
vorpane_window_test(ui.window_plugin_files_as_text window_plugin_files_as_text_test.py NETNS)
# An approval covers the folder and the digest of manifest and code: impostor folders, replaced
# entries, widened manifests and manifests changed while asked.
vorpane_window_test(ui.window_plugin_binding window_plugin_binding_test.py NETNS TIMEOUT 750)

# The built-in OBS plug-in against a real OBS Studio, inside OBS's own network namespace (its phone
# link there does not meet the other tests' port 8765); skipped (77) where OBS cannot run. OBS and the
# window are heavy: it takes its turn with the other heavy tests.
if(VORPANE_UI AND TARGET vorpane_ui)
  add_test(NAME ui.window_obs
    COMMAND ${PROJECT_SOURCE_DIR}/tests/integration/obs/run_obs_test.sh ${PROJECT_SOURCE_DIR}/tests/ui/window_obs_test.py)
  set_tests_properties(ui.window_obs PROPERTIES LABELS integration TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK "x11_input;heavy"
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/peers;VORPANE_TEST_HOST=$<TARGET_FILE:vorpane_test_host>")
endif()

# The built-in Discord plug-in's sign-in through the program's relay to a fake Discord client, with a
# local stand-in for discord.com's token endpoint: in network and mount namespaces of its own.
vorpane_window_test(ui.window_discord window_discord_test.py NETNS SKIP_77)
