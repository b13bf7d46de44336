"""The live view's page in a real browser (headless chromium), as a person watches a run: the
chart fills as samples arrive, the counts are read off the page, and when the run ends the page
says so and keeps what it shows. Screenshots are saved in the test's folder."""

import json

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import LIVE_PIPELINE, serving_live

# The readings' colour in live.js, which a drawn point has at its centre.
READING_PIXELS = """
const canvas = document.querySelector("section.run canvas");
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
let found = 0;
for (let i = 0; i < data.length; i += 4) {
  if (data[i] === 43 && data[i + 1] === 108 && data[i + 2] === 176) found++;
}
return found;
"""


@pytest.fixture
def signal_pipeline(tmp_path, ph_meter):
    """The live pipeline on a meter whose pH drifts and jitters like a real probe's."""
    path = tmp_path / "signal.json"
    endpoint = ph_meter("--signal", "--rate", "20")
    payload = {**LIVE_PIPELINE["payload"], "endpoint": endpoint}
    path.write_text(json.dumps({**LIVE_PIPELINE, "payload": payload}))
    return path


def shown_points(page):
    return int(page.find_element(By.CSS_SELECTOR, "section.run").get_attribute("data-points"))


def count(page, name):
    return int(page.find_element(By.CSS_SELECTOR, f"b[data-count={name}]").text)


@pytest.mark.parametrize("repeat", [30])
def test_a_person_watches_a_run(signal_pipeline, browser, tmp_path, repeat):
    with serving_live(signal_pipeline, repeat=repeat, interval=0.2) as (process, port, _):
        browser.get(f"http://127.0.0.1:{port}/")
        WebDriverWait(browser, 60).until(
            lambda page: (
                page.find_elements(By.CSS_SELECTOR, "section.run") and shown_points(page) >= 10
            )
        )
        assert count(browser, "taken") >= 10
        browser.save_screenshot(str(tmp_path / "live.png"))
        assert browser.execute_script(READING_PIXELS) > 0
        WebDriverWait(browser, 60).until(
            lambda page: page.find_element(By.TAG_NAME, "body").get_attribute("data-ended")
        )
        assert process.wait(60) == 0
    # The run is over and its server gone: the page says so and keeps what it showed.
    assert browser.find_element(By.ID, "status").text == "the run has ended"
    assert shown_points(browser) == repeat
    assert (count(browser, "taken"), count(browser, "missed")) == (repeat, 0)
    assert browser.find_element(By.CSS_SELECTOR, "section.run .ended").text == "ended (done)"
    browser.save_screenshot(str(tmp_path / "ended.png"))
    assert (tmp_path / "ended.png").stat().st_size > 10_000
