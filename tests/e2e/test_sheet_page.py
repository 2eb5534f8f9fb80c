"""A property sheet on the dialogs' web page with a real browser: the probe program shows a small sheet
of the tests' own (a list view of printers with check boxes and a context menu, an editable combo box
with a tool tip, and a second page with a number field); the browser checks, types, opens the menu,
changes tabs and presses OK as a person would, and the program's own lines on standard output say what
it received."""
import argparse
import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser
from page_browser import WAIT, PageTest

ARGS = None
SHEET = "//div[@class='dlg'][div[@class='cap' and text()='Test sheet']]"
LIST = SHEET + "//div[contains(@class,'lv')]"
CLASS_INPUT = SHEET + "//div[@class='combo']/input"


class SheetPage(PageTest):
    @staticmethod
    def command():
        return [ARGS.probe]

    @staticmethod
    def artefacts():
        return ARGS.artefacts

    def act(self, xpath, what):
        def run(d):
            what(d.find_element(By.XPATH, xpath))
            return True
        self.wait.until(run)

    def type_into(self, xpath, text):
        browser.type_into(self.wait, xpath, text)

    def test_sheet_through_the_page(self):
        d, p = self.driver, self.probe
        self.assertEqual(p.line(), "active Printers")
        d.get(p.url)
        # A printer name holding markup stays text in the list.
        row = self.find(LIST + "//tr[td[contains(., 'Lab')]]")
        cells = row.find_elements(By.TAG_NAME, "td")
        self.assertEqual([c.text.strip() for c in cells], ['<b>Lab</b> & "Co"', "102"])
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".lv b"), [])

        # A check box in the list view: the program sees the item's check change.
        self.act(LIST + "//tr[td[contains(., 'Lab')]]//input[@type='checkbox']", lambda e: e.click())
        self.assertEqual(p.line(), "check 1 1")
        self.wait.until(lambda d: d.find_element(By.XPATH, LIST + "//tr[td[contains(., 'Lab')]]//input").is_selected())

        # Typing into the editable combo box and a choice from its list.
        self.type_into(CLASS_INPUT, "Laser")
        self.assertEqual(p.until("edit Laser")[-1:], ["edit Lase"])
        # The tool tip of the combo box is the control's title, asked of the program while the pointer rests.
        self.act(CLASS_INPUT, lambda e: ActionChains(d).move_to_element(e).perform())
        self.wait.until(lambda d: d.find_element(By.XPATH, SHEET + "//div[@class='c'][.//div[@class='combo']]")
                        .get_attribute("title") == "class: Laser")

        # A right click in the list opens its context menu on the page; the choice reaches the program.
        self.act(LIST + "//tr[td[text()='Office']]", lambda e: ActionChains(d).context_click(e).perform())
        item = self.find("//div[@id='menu']/div[text()='Select']")
        self.assertEqual(browser.attribute(self.wait, "//div[@id='menu']/div[1]", "class"), "def")
        with open(os.path.join(ARGS.artefacts, "sheet-menu.png"), "wb") as f:
            f.write(d.get_screenshot_as_png())
        item.click()
        self.assertEqual(p.line(), "menu 32777")
        self.wait.until(lambda d: not d.find_elements(By.ID, "menu"))
        # Ctrl+A in the list: the program sees the key with Ctrl held.
        self.act(LIST, lambda e: ActionChains(d).click(e.find_element(By.XPATH, ".//tr[td[text()='Hall']]"))
                 .key_down(Keys.CONTROL).send_keys("a").key_up(Keys.CONTROL).perform())
        self.assertEqual(p.line(), "selected 3")
        self.wait.until(lambda d: len(d.find_elements(By.XPATH, LIST + "//tr[@class='sel']")) == 3)

        # Another tab, a number out of range: OK keeps the sheet open, shows why and applies nothing.
        self.act(SHEET + "//div[@class='strip']/button[text()='Advanced']", lambda e: e.click())
        self.assertEqual(p.line(), "active Advanced")
        number = SHEET + "//div[@class='c']/input[@type='text']"
        self.type_into(number, "0")  # after the page's 10: 100 is fine, so one more digit
        self.type_into(number, "0")
        self.act(SHEET + "//button[text()='OK']", lambda e: e.click())
        box = "//div[@class='dlg'][.//div[text()='Please enter an integer between 1 and 100.']]"
        self.find(box)
        with open(os.path.join(ARGS.artefacts, "sheet-refused.png"), "wb") as f:
            f.write(d.get_screenshot_as_png())
        self.act(box + "//button[text()='OK']", lambda e: e.click())
        self.wait.until(lambda d: not d.find_elements(By.XPATH, box))
        for _ in range(2):
            before = browser.attribute(self.wait, number, "value")
            self.act(number, lambda e: e.send_keys("\b"))
            self.wait.until(lambda d: d.find_element(By.XPATH, number).get_attribute("value") != before)
        self.assertEqual(browser.attribute(self.wait, number, "value"), "10")
        self.type_into(number, "5")  # 105: still too big
        self.act(number, lambda e: e.send_keys("\b"))
        self.wait.until(lambda d: d.find_element(By.XPATH, number).get_attribute("value") == "10")
        self.act(SHEET + "//button[text()='OK']", lambda e: e.click())
        # Nothing was applied by the refused OK: the first apply lines come now, one per shown page.
        self.assertEqual(p.line(), "apply printers checked=1 class=Laser")
        self.assertEqual(p.line(), "apply advanced 10")
        self.assertEqual(p.line(), "sheet 1")
        self.assertEqual(p.proc.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--artefacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
