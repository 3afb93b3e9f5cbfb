// The check-in admin dashboard in Chromium against velmaro and the CMND simulator.
"use strict";

const fs = require("node:fs");
const { test, before, after } = require("node:test");
const {
  assert, eventually, sleep, startStack, launchBrowser, openPage, screenshot, recordRequests, textOf, assertInert,
  HOSTILE_NAME,
} = require("./harness");

let stack;
let browser;

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

// Calls the check-in admin's API directly, as the Mews connector would.
async function api(method, path, body) {
  const response = await fetch(stack.adminURL + path, {
    method,
    headers: { "X-API-Key": stack.apiKey, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function openWithKey(options) {
  const page = await openPage(browser, stack.adminURL + "/", options);
  await page.fill("#apiKey", stack.apiKey);
  await page.click("#saveKey");
  await eventually(async () => assert.notEqual(await textOf(page.locator("#cmndText")), "Checking..."));
  return page;
}

const cells = (page, tbody) =>
  page.locator(`#${tbody} tr`).evaluateAll((rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())));

async function clearMappings() {
  await api("POST", "/api/mappings/import", { mappings: [], overwrite: true });
}

test("without a key nothing loads; a saved key lives for the browser session only", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.dialogs = [];
  const requests = recordRequests(page, /\/api\//);
  await page.goto(stack.adminURL + "/");
  await sleep(500);
  assert.deepEqual(requests, [], "requests at load without a key");
  // The 5-second timer asks anyway, with an empty key, and is refused.
  await eventually(() => assert.equal(requests.length, 4), 8000);
  assert.deepEqual(requests.map((r) => r.headers["x-api-key"]), ["", "", "", ""]);
  await sleep(300);
  assert.equal(await textOf(page.locator("#cmndText")), "Checking...");
  assert.equal(await textOf(page.locator("#statTotal")), "-");
  assert.equal(await page.locator("#mappingRows tr").count(), 0);
  assert.equal(await page.locator("#activityRows tr").count(), 0);

  await page.fill("#apiKey", stack.apiKey);
  await page.click("#saveKey");
  await eventually(async () => assert.equal(await textOf(page.locator("#cmndText")), "Connected"));
  assert.equal(await page.getAttribute("#cmndDot", "class"), "dot ok");
  assert.match(await textOf(page.locator("#statRate")), /^\d+(\.\d)?%$/);
  const storage = await page.evaluate(() => ({
    session: sessionStorage.getItem("cmnd_admin_api_key"), local: JSON.stringify(Object.assign({}, localStorage)),
  }));
  assert.equal(storage.session, stack.apiKey);
  assert.ok(!storage.local.includes(stack.apiKey), "the key reached persistent storage");

  await page.reload();
  assert.equal(await page.inputValue("#apiKey"), stack.apiKey);
  await eventually(async () => assert.equal(await textOf(page.locator("#cmndText")), "Connected"));
  const fresh = await openPage(browser, stack.adminURL + "/");
  assert.equal(await fresh.inputValue("#apiKey"), "");
  await fresh.context().close();
  await context.close();
});

test("mappings are added, edited, renamed, deleted, imported and exported", async (t) => {
  await clearMappings();
  const page = await openWithKey();
  const requests = recordRequests(page, /\/api\/mappings/);
  const changes = () => requests.filter((r) => r.method !== "GET").map((r) => `${r.method} ${new URL(r.url).pathname}`);

  await t.test("add, with the required fields checked first", async () => {
    await eventually(async () => assert.deepEqual(await cells(page, "mappingRows"), [["No room mappings configured"]]));
    await page.click("#addMapping");
    assert.equal(await textOf(page.locator("#mappingTitle")), "Add Room Mapping");
    await page.fill("#mapMews", "101");
    await page.click("#mappingForm button[type=submit]");
    assert.deepEqual(page.dialogs.map((d) => d.message), ["Mews Room and CMND Room are required"]);
    assert.ok(await page.isVisible("#mappingDialog"));
    await page.fill("#mapCmnd", "  R101 ");
    await page.fill("#mapDescription", HOSTILE_NAME);
    await page.press("#mapDescription", "Enter");
    await eventually(async () => assert.deepEqual(await cells(page, "mappingRows"), [["101", "R101", HOSTILE_NAME, "EditDelete"]]));
    assert.ok(!(await page.isVisible("#mappingDialog")));
    assert.deepEqual(JSON.parse(requests.find((r) => r.method === "POST").body),
      { mews_room: "101", cmnd_room: "R101", description: HOSTILE_NAME });
    await assertInert(page, HOSTILE_NAME);
  });

  await t.test("edit keeps the room; a changed room is deleted first, then saved", async () => {
    requests.length = 0;
    await page.click('button[aria-label="Edit mapping for room 101"]');
    assert.equal(await textOf(page.locator("#mappingTitle")), "Edit Room Mapping");
    assert.equal(await page.inputValue("#mapCmnd"), "R101");
    await page.fill("#mapDescription", "Standard Double");
    await page.click("#mappingForm button[type=submit]");
    await eventually(async () => assert.deepEqual(await cells(page, "mappingRows"), [["101", "R101", "Standard Double", "EditDelete"]]));
    await page.click('button[aria-label="Edit mapping for room 101"]');
    await page.fill("#mapMews", "102");
    await page.click("#mappingForm button[type=submit]");
    await eventually(async () => assert.deepEqual(await cells(page, "mappingRows"), [["102", "R101", "Standard Double", "EditDelete"]]));
    assert.deepEqual(changes(), ["POST /api/mappings", "DELETE /api/mappings/101", "POST /api/mappings"]);
  });

  await t.test("a room with a slash and a blank is deleted as one path segment", async () => {
    await api("POST", "/api/mappings", { mews_room: "A/1 x", cmnd_room: "R9" });
    await page.click("#refreshAll");
    await eventually(async () => assert.equal(await page.locator("#mappingRows tr").count(), 2));
    requests.length = 0;
    page.confirmAnswer = false;
    await page.click('button[aria-label="Delete mapping for room A/1 x"]');
    page.confirmAnswer = true;
    await page.click('button[aria-label="Delete mapping for room A/1 x"]');
    await eventually(async () => assert.equal(await page.locator("#mappingRows tr").count(), 1));
    assert.deepEqual(changes(), ["DELETE /api/mappings/A%2F1%20x"]);
    assert.deepEqual(page.dialogs.slice(-2).map((d) => d.message), ["Delete mapping for room A/1 x?", "Delete mapping for room A/1 x?"]);
    assert.equal((await api("GET", "/api/mappings/A%2F1%20x")).status, 404);
  });

  await t.test("import reports what it took; text that is not JSON sends nothing", async () => {
    requests.length = 0;
    page.dialogs.length = 0;
    await page.click("#importOpen");
    await page.fill("#importText", "[{ not json");
    await page.click("#importForm button[type=submit]");
    assert.deepEqual(page.dialogs.map((d) => d.message), ["Failed to import: Invalid JSON or API error"]);
    assert.deepEqual(changes(), []);
    assert.ok(await page.isVisible("#importDialog"));
    await page.fill("#importText", JSON.stringify([{ mews_room: "201", cmnd_room: "R201", description: "Suite" }, { mews_room: "202" }]));
    await page.click("#importForm button[type=submit]");
    await eventually(() => assert.equal(page.dialogs.length, 2));
    assert.equal(page.dialogs[1].message, "Imported 1 mappings. Errors: 1");
    assert.ok(!(await page.isVisible("#importDialog")));
    const sent = JSON.parse(requests.find((r) => r.url.endsWith("/api/mappings/import")).body);
    assert.deepEqual(sent, { mappings: [{ mews_room: "201", cmnd_room: "R201", description: "Suite" }, { mews_room: "202" }], overwrite: false });
    await eventually(async () => assert.equal(await page.locator("#mappingRows tr").count(), 2));
    await eventually(async () => assert.equal(await textOf(page.locator("#statMappings")), "2"));
  });

  await t.test("export downloads the mappings as room_mappings.json", async () => {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#exportMappings")]);
    assert.equal(download.suggestedFilename(), "room_mappings.json");
    const text = fs.readFileSync(await download.path(), "utf8");
    assert.ok(text.includes('\n  {\n    "'), "indented by two blanks");
    const exported = JSON.parse(text).sort((a, b) => a.mews_room.localeCompare(b.mews_room));
    assert.deepEqual(exported, [
      { mews_room: "102", cmnd_room: "R101", description: "Standard Double" },
      { mews_room: "201", cmnd_room: "R201", description: "Suite" },
    ]);
  });
  await screenshot(page, "checkin-admin-mappings");
  await page.context().close();
});

test("a failed check-in is retried once its mapping exists; filters, changes and manual actions", async (t) => {
  await clearMappings();
  const refused = await api("POST", "/webhook/checkin",
    { mews_room: "301", guest_name: HOSTILE_NAME, reservation_id: "R-301", language: "de-DE" });
  assert.equal(refused.status, 404);
  const page = await openWithKey();
  const activity = recordRequests(page, /\/api\/activity/);

  await t.test("the failed event shows literally, with its error in red and a Retry button", async () => {
    await eventually(async () => assert.equal(await page.locator("#activityRows tr").count(), 1));
    const [row] = await cells(page, "activityRows");
    assert.deepEqual(row.slice(1), ["checkin", "301", "-", HOSTILE_NAME, "failed", "No mapping found for Mews room 301", "Retry"]);
    assert.equal(await page.getAttribute("#activityRows td:nth-child(7)", "class"), "details-error");
    await eventually(async () => assert.equal(await page.getAttribute("#statFailed", "class"), "alarm"));
    await assertInert(page, HOSTILE_NAME);
  });

  await t.test("retry without a mapping fails, with one succeeds and reaches CMND", async () => {
    await page.click("#activityRows button");
    await eventually(() => assert.deepEqual(page.dialogs.map((d) => d.message), ["Retry failed: Still no mapping for this room"]));
    await api("POST", "/api/mappings", { mews_room: "301", cmnd_room: "R301" });
    await page.click("#activityRows button");
    await eventually(() => assert.equal(page.dialogs[1]?.message, "Retry successful"));
    await eventually(async () => assert.equal((await cells(page, "activityRows"))[0][5], "success"));
    assert.equal(await page.locator("#activityRows button").count(), 0);
    assert.ok(stack.documents().includes("StayNotification HTNG_HotelCheckInNotifRQ room=R301"));
    await eventually(async () => assert.equal(await page.getAttribute("#statFailed", "class"), ""));
  });

  await t.test("a change of guest details shows its summary in violet", async () => {
    const changed = await api("POST", "/webhook/checkin", {
      mews_room: "301", guest_name: "Ann Example", reservation_id: "R-301",
      changes: { language: { from: "en-US", to: "de-DE" } },
    });
    assert.equal(changed.status, 200);
    await page.click("#refreshAll");
    await eventually(async () => assert.equal(await page.locator("#activityRows tr").count(), 2));
    const [row] = await cells(page, "activityRows");
    assert.deepEqual(row.slice(1), ["modified", "301", "R301", "Ann Example", "success", "language: en-US -> de-DE", ""]);
    assert.equal(await page.getAttribute("#activityRows tr:first-child td:nth-child(7)", "class"), "details-change");
    assert.equal(await page.getAttribute("#activityRows tr:first-child td:nth-child(2) span", "class"), "badge modified");
  });

  await t.test("filters ask at once and on every later refresh", async () => {
    activity.length = 0;
    await page.click('[data-filter="failed"]');
    assert.equal(await page.getAttribute('[data-filter="failed"]', "aria-pressed"), "true");
    await eventually(async () => assert.deepEqual(await cells(page, "activityRows"), [["No activity recorded"]]));
    await eventually(() => assert.ok(activity.length >= 2), 8000);
    for (const r of activity) assert.equal(new URL(r.url).search, "?limit=50&status=failed");
    await page.click('[data-filter="success"]');
    await eventually(async () => assert.equal(await page.locator("#activityRows tr").count(), 2));
    await page.click('[data-filter="all"]');
  });

  await t.test("manual check-in and check-out", async () => {
    page.dialogs.length = 0;
    const manual = recordRequests(page, /\/api\/manual\//);
    await page.click("#manualCheckin");
    assert.deepEqual(page.dialogs.map((d) => d.message), ["CMND Room ID is required"]);
    await page.fill("#manualRoom", " R7 ");
    await page.fill("#manualLanguage", "");
    await page.click("#manualCheckin");
    await eventually(() => assert.equal(page.dialogs[1]?.message, "Check-in sent successfully"));
    await page.click("#manualCheckout");
    await eventually(() => assert.equal(page.dialogs[2]?.message, "Check-out sent successfully"));
    assert.deepEqual(manual.map((r) => JSON.parse(r.body)), [
      { cmnd_room: "R7", guest_name: "Manual Test", language: "en-US" }, { cmnd_room: "R7" },
    ]);
    await eventually(async () => assert.deepEqual((await cells(page, "activityRows")).slice(0, 2).map((r) => r.slice(1, 6)), [
      ["manual_checkout", "MANUAL", "R7", "-", "success"], ["manual_checkin", "MANUAL", "R7", "Manual Test", "success"],
    ]));
  });
  await screenshot(page, "checkin-admin-activity");
  await page.context().close();
});

test("refresh failures leave the page as it was; a refused key empties the tables", async (t) => {
  await api("POST", "/api/mappings", { mews_room: "401", cmnd_room: "R401" });
  const page = await openWithKey();
  await eventually(async () => assert.ok((await page.locator("#mappingRows tr").count()) >= 1));
  const before = {
    status: await textOf(page.locator("#cmndText")), mappings: await cells(page, "mappingRows"),
    activity: await page.locator("#activityRows tr").count(),
  };

  const faults = [
    { name: "dropped connections", fault: (route) => route.abort("connectionreset"), emptied: false },
    { name: "replies that are not JSON", fault: (route) => route.fulfill({ status: 500, body: "<h1>oops</h1>" }), emptied: false },
    {
      name: "the guard's refusal", emptied: true,
      fault: (route) => route.fulfill({ status: 401, contentType: "application/json", body: '{"error":"Invalid or missing API key"}' }),
    },
  ];
  for (const c of faults) {
    await t.test(c.name, async () => {
      await page.route("**/api/**", c.fault);
      await page.click("#refreshAll");
      await sleep(500);
      assert.equal(await textOf(page.locator("#cmndText")), before.status);
      if (c.emptied) {
        assert.equal(await page.locator("#mappingRows tr").count(), 0);
        assert.equal(await page.locator("#activityRows tr").count(), 0);
      } else {
        assert.deepEqual(await cells(page, "mappingRows"), before.mappings);
        assert.equal(await page.locator("#activityRows tr").count(), before.activity);
      }
      await page.unroute("**/api/**");
    });
  }

  await t.test("actions that fail in the browser say so", async () => {
    const actions = [
      { run: () => page.click("#exportMappings"), alert: "Failed to export mappings" },
      { run: async () => { await page.fill("#manualRoom", "R1"); await page.click("#manualCheckout"); }, alert: "Failed to send check-out" },
      { run: () => page.click('button[aria-label="Delete mapping for room 401"]'), alert: "Failed to delete mapping" },
      {
        run: async () => {
          await page.click('button[aria-label="Edit mapping for room 401"]');
          await page.click("#mappingForm button[type=submit]");
        },
        alert: "Failed to save mapping", dialogOpen: "#mappingDialog",
      },
    ];
    await page.click("#refreshAll");
    await eventually(async () => assert.deepEqual(await cells(page, "mappingRows"), before.mappings));
    await page.route("**/api/**", (route) => route.request().method() === "GET" && !route.request().url().includes("export")
      ? route.continue() : route.abort("connectionreset"));
    for (const a of actions) {
      page.dialogs.length = 0;
      await a.run();
      await eventually(() => assert.ok(page.dialogs.some((d) => d.message === a.alert), JSON.stringify(page.dialogs)));
      if (a.dialogOpen) assert.ok(await page.isVisible(a.dialogOpen));
    }
    await page.unroute("**/api/**");
    await page.keyboard.press("Escape");
    assert.ok(!(await page.isVisible("#mappingDialog")));
  });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("keyboard use, labels, and the desk and tablet layouts", async () => {
  for (const [name, viewport] of [["desk", { width: 1366, height: 900 }], ["tablet", { width: 800, height: 1100 }]]) {
    const page = await openWithKey({ viewport });
    const unlabelled = await page.evaluate(() =>
      Array.from(document.querySelectorAll("input, select, textarea"))
        .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label")).map((el) => el.id));
    assert.deepEqual(unlabelled, []);
    // The dialog opens, fills and saves from the keyboard alone.
    await page.focus("#addMapping");
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "mapMews");
    await page.keyboard.type("501");
    await page.keyboard.press("Tab");
    await page.keyboard.type("R501");
    await page.keyboard.press("Tab");
    await page.keyboard.type("Garden view");
    await screenshot(page, `checkin-admin-dialog-${name}`, { fullPage: false });
    await page.keyboard.press("Enter");
    await eventually(async () => assert.ok((await cells(page, "mappingRows")).some((r) => r[0] === "501")));
    await screenshot(page, `checkin-admin-${name}`);
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector("main")).gridTemplateColumns.split(" ").length);
    assert.equal(columns, name === "desk" ? 2 : 1);
    await page.context().close();
  }
});
