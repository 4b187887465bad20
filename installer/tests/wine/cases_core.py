"""End-to-end cases of the install sequence's first steps, the message box
bridge and the Win32 platform layer."""
from harness import (TITLE, case, check, check_equal, message_script,
                     message_text, to_windows)

PYTHON_PREFIX = "Não foi possível preparar o Python: "
EXTRACT_PREFIX = "Falha ao extrair os arquivos: "


def message_boxes(calls):
    return [c for c in calls if c.program == "powershell.exe"]


@case
def unpacks_into_localappdata_then_reports_python(ws):
    ws.run_installer()
    ws.check_package_unpacked(ws.root / "Local" / "TAVROConsultaNFE")
    boxes = message_boxes(ws.calls())
    check_equal(len(boxes), 1, "number of message boxes")
    text = message_text(boxes[0])
    check(text.startswith(PYTHON_PREFIX) and len(text) > len(PYTHON_PREFIX),
          f"message 2 expected, got {text!r}")
    check_equal(boxes[0].args[4], message_script(TITLE, text),
                "message box script")
    check(not any("CreateShortcut" in " ".join(c.args) for c in ws.calls()),
          "no shortcut may be made after a failed step")


@case
def empty_localappdata_falls_back_to_the_profile(ws):
    ws.run_installer(env={"LOCALAPPDATA": ""})
    ws.check_package_unpacked(
        ws.root / "profile" / "AppData" / "Local" / "TAVROConsultaNFE")
    check(not (ws.root / "Local" / "TAVROConsultaNFE").exists(),
          "nothing may land in the unset LOCALAPPDATA")


@case
def failed_extraction_shows_message_one_only(ws):
    # A file where the install folder's parent should be, named with an
    # apostrophe and a typographic one: both must reach the box doubled.
    blocked = ws.root / "D\u2019Avila's"
    blocked.write_text("not a folder")
    ws.run_installer(env={"LOCALAPPDATA": to_windows(blocked)})
    calls = ws.calls()
    check_equal([c.program for c in calls], ["powershell.exe"],
                "programs run (Python must not be looked for)")
    text = message_text(calls[0])
    check(text.startswith(EXTRACT_PREFIX), f"message 1 expected, got {text!r}")
    check("D\u2019\u2019Avila''s" in calls[0].args[4],
          f"quotes not doubled in {calls[0].args[4]!r}")
    check("D\u2019Avila's" in text.replace("''", "'").replace(
        "\u2019\u2019", "\u2019"), f"path missing from {text!r}")


@case
def without_powershell_the_run_ends_silently(ws):
    ws.remove_fake("powershell.exe")
    ws.run_installer()
    check(not message_boxes(ws.calls()), "no box can be shown")
    ws.check_package_unpacked(ws.root / "Local" / "TAVROConsultaNFE")


@case
def program_in_the_current_folder_is_refused(ws):
    ws.remove_fake("powershell.exe")
    here = ws.root / "downloads"
    here.mkdir()
    ws.add_fake("powershell.exe", here)
    ws.run_installer(cwd=here)
    ws.check_package_unpacked(ws.root / "Local" / "TAVROConsultaNFE")
    check(not message_boxes(ws.calls()),
          "powershell.exe from the current folder must not run")


@case
def win32_platform_layer_checks(ws):
    scratch = ws.root / "scratch"
    scratch.mkdir()
    result = ws.run_windows(
        to_windows(ws.build_dir / "win32_env_check.exe"),
        [to_windows(ws.build_dir / "fake_program.exe"), to_windows(scratch)])
    output = result.stdout.decode("utf-8", "replace")
    check_equal(result.returncode, 0, "win32_env_check failures\n" + output)
