"""The live view's page in a real browser (headless chromium), as a person watches a run: the
chart fills as samples arrive, the counts are read off the page, and when the run ends the page
says so and keeps what it shows. Screenshots are saved in the test's folder."""

import json

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import LIVE_PIPELINE, count, serving_live, shown_points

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


def texts(page, selector):
    return [element.text for element in page.find_elements(By.CSS_SELECTOR, selector)]


# Four meters settling from pH 7.1 (each 0.1 apart), side by side on one page, each stopped
# where its reading became stable.
def test_a_plant_settles_side_by_side(live_plant, browser, tmp_path):
    settling = ("--step-to", "6.8", "--step-at", "0.3", "--settle", "0.4", "--rate", "200")
    plant = live_plant([1, 2, 3, 4], meter_args=settling)
    rule = ("--until-stable", "se<=0.005", "hold=3")
    with serving_live(plant, *rule, repeat=200, interval=0.1) as (process, port, _):
        browser.get(f"http://127.0.0.1:{port}/")
        WebDriverWait(browser, 60).until(
            lambda page: (
                len(page.find_elements(By.CSS_SELECTOR, "section.run")) == 4
                and min(shown_points(page, n) for n in range(4)) >= 5
            )
        )
        standing = texts(browser, "section.run .rule")
        browser.save_screenshot(str(tmp_path / "plant.png"))
        WebDriverWait(browser, 120).until(
            lambda page: page.find_element(By.TAG_NAME, "body").get_attribute("data-ended")
        )
        assert process.wait(60) == 0
    assert texts(browser, "section.run h2") == ["meter01", "meter02", "meter03", "meter04"]
    # While settling, each names its bound; at the end each says where it held.
    assert all(text.startswith(("se ", "stable after")) for text in standing), standing
    ended = texts(browser, "section.run .rule")
    assert all(text.startswith("stable after ") for text in ended), ended
    assert texts(browser, "section.run .ended") == ["ended (stable)"] * 4
    for n in range(4):
        assert shown_points(browser, n) == count(browser, "taken", n) >= 5
    browser.save_screenshot(str(tmp_path / "plant-ended.png"))


# The network drops while the run goes on: the page says so, connects again by itself and
# gets the whole run again, with what came meanwhile.
def test_a_page_that_loses_its_connection_comes_back(live_pipeline, browser, relay):
    repeat = 80
    with serving_live(live_pipeline, repeat=repeat, interval=0.1) as (process, port, _):
        network = relay(port)
        browser.get(f"http://127.0.0.1:{network.port}/")
        WebDriverWait(browser, 60).until(lambda page: shown_points(page) >= 5)
        network.cut()
        WebDriverWait(browser, 60).until(lambda page: body(page, "connects") == "2")
        assert int(body(browser, "losses")) >= 1
        assert browser.find_element(By.ID, "status").text in ("live", "the run has ended")
        WebDriverWait(browser, 60).until(lambda page: body(page, "ended"))
        assert process.wait(60) == 0
    assert shown_points(browser) == count(browser, "taken") == repeat


def body(page, name):
    return page.find_element(By.TAG_NAME, "body").get_attribute(f"data-{name}")
