"""The take editor's page in headless chromium on a generated take in A minor with six notes sung 30 to 40
cents off, one of them nearer the wrong scale note: the notes are found by their accessible names, edited
with the keys (a semitone, a fine offset, a split, a delete undone), rendered and saved; the saved take is
measured with the tests' own pitch estimator.

    editor_browser_test.py --verinel PATH --take-tool PATH [--screenshot FILE.png]

Exit status 77 (skipped) when chromium is absent."""

import argparse
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import editor_browser_support as support  # noqa: E402

LEAD_SECONDS = 0.3
KEY_OPTIONS = ["--key", "A", "--scale", "minor"]
# Sung midi, seconds, detune cents, gap seconds, intended midi. The third is sung 30 cents above C5, so the
# key's scale takes it to C5; B4 was meant.
MELODY = support.lay_out(LEAD_SECONDS, [
    support.SungNote(69, 0.9, +35, 0.15, 69),  # A4, split
    support.SungNote(72, 0.7, -40, 0.15, 72),  # C5, 10 cents up
    support.SungNote(72, 0.7, +30, 0.15, 71),  # sung C5, meant B4: a semitone down
    support.SungNote(67, 0.7, -35, 0.15, 67),  # G4, deleted and restored
    support.SungNote(64, 0.7, +40, 0.15, 64),  # E4
    support.SungNote(65, 0.7, -30, 0.30, 65),  # F4
])
SPLIT, OFFSET, WRONG, DELETED = 0, 1, 2, 3
OFFSET_CENTS = 10
NOTE_NAMES = {64: "E4", 65: "F4", 67: "G4", 69: "A4", 71: "B4", 72: "C5"}
ONSET_TOLERANCE_SECONDS = 0.08
PITCH_TOLERANCE_CENTS = 3.0
# The stretch of each note measured: past the glide into it, before its release.
MEASURE_AFTER_ONSET_SECONDS = 0.2
MEASURE_BEFORE_END_SECONDS = 0.1
SPLIT_CLEARANCE_SECONDS = 0.1
WAIT_SECONDS = 60

arguments = None


class EditorPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium.webdriver.support.ui import WebDriverWait

        cls.directory = tempfile.mkdtemp(prefix="verinel-editor-browser-")
        cls.take = os.path.join(cls.directory, "take.wav")
        support.make_take(arguments.take_tool, cls.take, LEAD_SECONDS, MELODY)
        cls.server = support.EditServer(arguments.verinel, cls.take, KEY_OPTIONS)
        try:
            cls.driver = support.start_browser(os.path.join(cls.directory, "profile"))
        except Exception:
            cls.server.stop()
            raise
        cls.wait = WebDriverWait(cls.driver, WAIT_SECONDS)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.stop()
        support.remove_tree(cls.directory)

    # -- the page ------------------------------------------------------------------------------------

    def note_bars(self):
        """(accessible name, element) of every note bar, in time order."""
        from selenium.webdriver.common.by import By
        return [(bar.accessible_name, bar) for bar in self.driver.find_elements(By.CSS_SELECTOR, "#roll [role=option]")]

    def bar_names(self):
        return [name for name, _ in self.note_bars()]

    def bar_of(self, sung_note, name):
        """The bar named `name` starting near the sung note's onset."""
        for label, bar in self.note_bars():
            note_name, _, onset = label.partition(" at ")
            if note_name == name and abs(float(onset.rstrip(" s")) - sung_note.onset_seconds) < ONSET_TOLERANCE_SECONDS:
                return bar
        self.fail(f"no bar {name} near {sung_note.onset_seconds:.2f} s among {self.bar_names()}")

    def selected_name(self):
        from selenium.webdriver.common.by import By
        roll = self.driver.find_element(By.ID, "roll")
        active = roll.get_attribute("aria-activedescendant")
        return self.driver.find_element(By.ID, active).accessible_name if active else None

    def press(self, *keys, shift=False, control=False):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        actions = ActionChains(self.driver)
        for modifier, held in ((Keys.SHIFT, shift), (Keys.CONTROL, control)):
            if held:
                actions.key_down(modifier)
        for key in keys:
            actions.send_keys(key)
        for modifier, held in ((Keys.SHIFT, shift), (Keys.CONTROL, control)):
            if held:
                actions.key_up(modifier)
        actions.perform()

    def tab_to(self, bar):
        """Tab from the first note until `bar` is the selected one."""
        from selenium.webdriver.common.keys import Keys
        target = bar.accessible_name
        self.note_bars()[0][1].click()
        for _ in range(len(self.note_bars())):
            if self.selected_name() == target:
                return
            self.press(Keys.TAB)
        self.assertEqual(self.selected_name(), target)

    def button(self, name):
        from selenium.webdriver.common.by import By
        found = [b for b in self.driver.find_elements(By.TAG_NAME, "button") if b.accessible_name == name]
        self.assertEqual(len(found), 1, f"buttons named {name!r}")
        return found[0]

    def wait_for_text(self, element_id, start):
        from selenium.webdriver.common.by import By
        self.wait.until(lambda driver: driver.find_element(By.ID, element_id).text.startswith(start))
        return self.driver.find_element(By.ID, element_id).text

    def place_playhead(self, seconds_fraction_of_bar, bar):
        """Clicks the time ruler above a point of the bar: that far into the note."""
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        ruler = self.driver.find_element(By.ID, "ruler")
        bar_rect, ruler_rect = bar.rect, ruler.rect
        x = bar_rect["x"] + bar_rect["width"] * seconds_fraction_of_bar
        offset_x = round(x - (ruler_rect["x"] + ruler_rect["width"] / 2))
        ActionChains(self.driver).move_to_element_with_offset(ruler, offset_x, 0).click().perform()

    # -- the test ------------------------------------------------------------------------------------

    def test_edit_render_save(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support import expected_conditions

        self.driver.get(self.server.url)
        self.wait.until(lambda driver: driver.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "true")

        # Every note bar, named for the note the key's scale took it to, at its onset.
        self.assertEqual(len(self.note_bars()), len(MELODY), self.bar_names())
        for sung in MELODY:
            self.bar_of(sung, NOTE_NAMES[sung.sung_midi])

        # The wrong note a semitone down, by Tab and ArrowDown.
        self.tab_to(self.bar_of(MELODY[WRONG], "C5"))
        self.press(Keys.ARROW_DOWN)
        self.bar_of(MELODY[WRONG], NOTE_NAMES[MELODY[WRONG].intended_midi])
        self.assertEqual(self.driver.find_element(By.ID, "panel-name").text, "B4")

        # A fine offset on another: Shift+ArrowUp, 10 cents.
        self.tab_to(self.bar_of(MELODY[OFFSET], "C5"))
        self.press(Keys.ARROW_UP, shift=True)
        self.assertEqual(self.driver.find_element(By.ID, "panel-cents").text, f"+{OFFSET_CENTS}")
        self.bar_of(MELODY[OFFSET], "C5")

        # A split at the playhead, in the middle of the first note.
        split_bar = self.bar_of(MELODY[SPLIT], "A4")
        self.place_playhead(0.5, split_bar)
        split_bar.click()
        self.press("s")
        self.assertEqual(len(self.note_bars()), len(MELODY) + 1, self.bar_names())
        self.assertEqual(sum(name.startswith("A4 at ") for name in self.bar_names()), 2, self.bar_names())

        # A delete, undone: the same bar again.
        deleted_name = self.bar_of(MELODY[DELETED], "G4").accessible_name
        self.tab_to(self.bar_of(MELODY[DELETED], "G4"))
        self.press(Keys.DELETE)
        self.assertNotIn(deleted_name, self.bar_names())
        self.press("z", control=True)
        self.assertIn(deleted_name, self.bar_names())

        # Render: the corrected curve and the names come back from the server.
        self.button("Render").click()
        self.wait_for_text("status", "Rendered")
        self.assertEqual(len(self.note_bars()), len(MELODY) + 1, self.bar_names())
        self.bar_of(MELODY[WRONG], "B4")
        self.tab_to(self.bar_of(MELODY[OFFSET], "C5"))
        self.assertEqual(support.browser_errors(self.driver), [])
        if arguments.screenshot:
            self.driver.save_screenshot(arguments.screenshot)

        # Save, then save again: the page asks before it replaces the files.
        self.button("Save").click()
        saved = self.wait_for_text("saved", "Saved: ")
        tuned = os.path.join(self.directory, "take-tuned.wav")
        for name in ("take-tuned.wav", "take-tuned.notes.csv", "take.verinel.json"):
            self.assertIn(os.path.join(self.directory, name), saved)
            self.assertTrue(os.path.isfile(os.path.join(self.directory, name)), name)
        self.assertEqual(support.browser_errors(self.driver), [])
        first_save = os.stat(tuned).st_mtime_ns
        self.driver.execute_script("document.getElementById('saved').textContent = ''")
        self.press("s", control=True)
        dialog = self.wait.until(expected_conditions.visibility_of_element_located((By.ID, "replace-dialog")))
        self.assertIn("take-tuned.wav", dialog.text)
        dialog.find_element(By.ID, "replace-confirm").click()
        self.wait_for_text("saved", "Saved: ")
        self.assertGreaterEqual(os.stat(tuned).st_mtime_ns, first_save)
        # The one error the console may show: the server's answer that the files exist.
        for entry in support.browser_errors(self.driver):
            self.assertIn("/api/save", entry["message"])
            self.assertIn("409", entry["message"])

        # Play, switch to the original while it plays, stop: both takes load and decode.
        self.press(Keys.SPACE)
        self.wait.until(lambda driver: driver.find_element(By.ID, "play-button").text == "Stop")
        self.press("a")
        self.wait_for_text("status", "Hearing the original take.")
        self.press(Keys.SPACE)
        self.button("Play")
        self.assertEqual(support.browser_errors(self.driver), [])

        self.check_saved_take(tuned)

    def check_saved_take(self, tuned):
        stretches, targets, labels = [], [], []
        for index, sung in enumerate(MELODY):
            start = sung.onset_seconds + MEASURE_AFTER_ONSET_SECONDS
            end = sung.onset_seconds + sung.seconds - MEASURE_BEFORE_END_SECONDS
            target = sung.intended_midi + (OFFSET_CENTS / 100 if index == OFFSET else 0)
            if index == SPLIT:
                middle = sung.onset_seconds + sung.seconds / 2
                pieces = [(start, middle - SPLIT_CLEARANCE_SECONDS), (middle + SPLIT_CLEARANCE_SECONDS, end)]
            else:
                pieces = [(start, end)]
            for piece in pieces:
                stretches.append(piece)
                targets.append(target)
                labels.append(f"note {index + 1} at {piece[0]:.2f}-{piece[1]:.2f} s")
        measured = support.measure_hz(arguments.take_tool, tuned, stretches)
        original = support.measure_hz(arguments.take_tool, self.take, stretches)
        for hz, sung_hz, target, label in zip(measured, original, targets, labels):
            with self.subTest(label):
                self.assertGreater(hz, 0)
                off = support.cents_from_note(hz, target)
                print(f"{label}: {hz:.3f} Hz, {off:+.2f} cents from {target:g} "
                      f"(sung {support.cents_from_note(sung_hz, target):+.1f})")
                self.assertLess(abs(off), PITCH_TOLERANCE_CENTS,
                                f"{hz:.2f} Hz, {off:+.1f} cents from {target} (sung {sung_hz:.2f} Hz)")


def main():
    global arguments
    parser = argparse.ArgumentParser()
    parser.add_argument("--verinel", required=True)
    parser.add_argument("--take-tool", required=True)
    parser.add_argument("--screenshot")
    arguments, rest = parser.parse_known_args()
    if not support.chromium_present():
        print("skipped: chromium or chromium-driver is not installed")
        return 77
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
