"""The interface in a real browser (headless Chromium through the proxy):
log in, open the menu, pick the URL filter, edit a rule in its dialog, save,
and see the rule refuse a proxied request; a comment holding a script shows
as text and never runs; no page logs an error in the browser's console, the
pointer moving over it included."""

import os
import subprocess
import sys

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    # Debian's selenium belongs to the system's interpreter.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import ifacetest
import zvtest
from ifacetest import HOST, curl

checks = zvtest.Checks()
SCRIPT = "x<script>window.__p=1</script>"


origin = ifacetest.origin_server()
target = f"http://127.0.0.1:{origin.server_address[1]}/page"

URL_FILTER = ("<url-filtering><enabled>true</enabled><allow_first>false</allow_first>"
              "<template_name></template_name>"
              "<deny><enabled>true</enabled><comment>" + SCRIPT.replace("<", "&lt;")
              + "</comment><profiles></profiles><host>^nomatch\\.example$</host><path></path>"
              "<addresses></addresses><template_name></template_name></deny>"
              "</url-filtering>")


def browser(port):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--proxy-server=http://127.0.0.1:{port}", "--proxy-bypass-list=<-loopback>",
                     "--disable-features=HttpsUpgrades", "--no-first-run"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = ChromeService(executable_path="/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_page_load_timeout(15)
    # A click returns before the next page is in: elements are waited for.
    driver.implicitly_wait(15)
    return driver


def shows(driver, text, seconds=15):
    """True once the page holds text, which may come a while after a click."""
    try:
        WebDriverWait(driver, seconds).until(lambda d: text in d.page_source)
        return True
    except TimeoutException:
        return False


def console_errors(driver):
    """The console's errors since the last call, after the pointer moved over
    the page (the interface's pages run a script on every move)."""
    ActionChains(driver).move_to_element(driver.find_element(By.TAG_NAME, "body")) \
        .move_by_offset(3, 3).perform()
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE"]


def submit(form_owner):
    form_owner.find_element(By.XPATH, "ancestor::form//input[@type='submit']").click()


with ifacetest.start({"url-filtering": URL_FILTER}, checks=checks) as proxy:
    before = curl(proxy, target)
    checks.expect(before.status == 200 and "origin page" in before.body,
                  f"the rule does not match yet: {before.status}")
    driver = browser(proxy.port)
    try:
        driver.get(f"http://{HOST}/config")
        checks.expect("Web interface login" in driver.page_source, "the login form comes first")
        errors = console_errors(driver)
        checks.expect(not errors, f"the login page runs without a console error: {errors}")
        driver.find_element(By.NAME, "username").send_keys("admin")
        driver.find_element(By.NAME, "password").send_keys("secret")
        submit(driver.find_element(By.NAME, "password"))
        checks.expect(shows(driver, "Top Menu"), "logged in, the menu shows")
        errors = console_errors(driver)
        checks.expect(not errors, f"the menu runs without a console error: {errors}")
        cookies = [c for c in driver.get_cookies() if c["name"] == "login"]
        checks.expect(len(cookies) == 1 and cookies[0]["path"] == "/"
                      and cookies[0].get("httpOnly"), f"the login cookie: {cookies}")

        driver.find_element(By.LINK_TEXT, "Config").click()
        section = driver.find_element(By.NAME, "section")
        Select(section).select_by_value("url-filtering")
        submit(section)
        checks.expect(shows(driver, "url-filtering section"), "the URL filter's page")
        checks.expect(SCRIPT in driver.find_element(By.TAG_NAME, "body").text,
                      "the script in the comment shows as text")
        checks.expect(driver.execute_script("return window.__p") is None,
                      "the script in the comment never ran")

        driver.find_element(By.LINK_TEXT, "Edit").click()
        host = driver.find_element(By.NAME, "F3")
        checks.expect(host.get_attribute("value") == "^nomatch\\.example$", "the dialog holds the rule")
        checks.expect(driver.find_element(By.NAME, "F1").get_attribute("value") == SCRIPT,
                      "the comment comes back whole in its input")
        host.clear()
        host.send_keys("^127\\.0\\.0\\.1$")
        submit(host)
        checks.expect(shows(driver, "^127\\.0\\.0\\.1$"), "the edited rule is listed")

        driver.find_element(By.LINK_TEXT, "Save settings").click()
        filename = driver.find_element(By.NAME, "filename")
        checks.expect(filename.get_attribute("value") == proxy.config_path,
                      "the save form offers the configuration file")
        submit(filename)
        checks.expect(shows(driver, "File saved"), "saved")
        errors = console_errors(driver)
        checks.expect(not errors, f"the pages run without a console error: {errors}")
    finally:
        driver.quit()

    saved = zvtest.read(proxy.config_path)
    checks.expect("<host>^127\\.0\\.0\\.1$</host>" in saved, "the saved file holds the edit")
    after = curl(proxy, target)
    checks.expect("origin page" not in after.body, f"the edited rule refuses: {after.status}")

origin.shutdown()
checks.finish()
