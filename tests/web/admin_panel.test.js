// The gateway's admin panel in Chromium against velmaro and the CMND simulator.
"use strict";

const { test, before, after } = require("node:test");
const {
  assert, eventually, startStack, launchBrowser, openPage, screenshot, recordRequests, textOf, assertInert, HOSTILE_NAME,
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

const apiBodies = (requests) => requests.map((r) => JSON.parse(r.body));

// Calls the gateway's action API directly, to set the scene for a test.
async function gateway(body) {
  const response = await fetch(stack.gatewayURL + "/cmnd-api.php", { method: "POST", body: JSON.stringify(body) });
  return response.json();
}
const occupy = async (room) => assert.ok((await gateway({ action: "checkin", room, guest: "Set Up" })).success);

async function openPanel(options) {
  const page = await openPage(browser, stack.gatewayURL + "/", options);
  await eventually(async () => assert.notEqual(await textOf(page.locator("#serverAddress")), "Loading..."));
  return page;
}

async function saveSettings(page, fields) {
  await page.click("#tab-settings");
  for (const [id, value] of Object.entries(fields)) await page.fill(id, value);
  await page.click("#saveSettings");
}

test("settings come from the gateway; the password stays in the browser session", async () => {
  const cmndPort = JSON.parse(require("node:fs").readFileSync(stack.workDir + "/config.json")).cmnd_soap.cmnd_port;
  const context = await browser.newContext();
  const page = await openPanel({ context });
  assert.equal(await textOf(page.locator("#serverAddress")), `127.0.0.1:${cmndPort}`);
  await page.click("#tab-settings");
  assert.equal(await page.inputValue("#settingIp"), "127.0.0.1");
  assert.equal(await page.inputValue("#settingPort"), String(cmndPort));
  assert.equal(await page.inputValue("#settingUsername"), "admin");
  assert.equal(await page.inputValue("#settingPassword"), "");
  assert.equal(await page.inputValue("#settingHotelCode"), "HOTEL01");

  // Test Connection uses the saved settings, not what is typed in the fields.
  await saveSettings(page, { "#settingPassword": "wrong-password" });
  assert.equal(await textOf(page.locator("#settingsResult")), "✅ Settings saved successfully!");
  await page.fill("#settingPassword", stack.cmndPassword);
  await page.click("#testConnection");
  await eventually(async () =>
    assert.equal(await textOf(page.locator("#settingsResult")), "❌ Cannot connect (HTTP 401)"));
  await page.click("#saveSettings");
  await page.click("#testConnection");
  await eventually(async () =>
    assert.equal(await textOf(page.locator("#settingsResult")), "✅ CMND server is reachable!"));

  const storage = await page.evaluate(() => ({
    local: JSON.stringify(Object.assign({}, localStorage)),
    session: sessionStorage.getItem("cmndPassword"),
  }));
  assert.equal(storage.session, stack.cmndPassword);
  assert.ok(!storage.local.includes(stack.cmndPassword), "the password reached persistent storage");

  // Same browser session: still there after a reload. A new session: gone.
  await page.reload();
  await page.click("#tab-settings");
  assert.equal(await page.inputValue("#settingPassword"), stack.cmndPassword);
  const fresh = await openPanel();
  await fresh.click("#tab-settings");
  assert.equal(await fresh.inputValue("#settingPassword"), "");
  await fresh.context().close();
  await context.close();
});

test("a check-in reaches CMND, shows in the grid and the log, and its guest name stays text", async () => {
  const page = await openPanel();
  const requests = recordRequests(page, /cmnd-api\.php$/);
  await page.fill("#checkinRoom", "101");
  await page.fill("#checkinGuest", HOSTILE_NAME);
  await page.selectOption("#language", "de");
  await page.fill("#welcomeText", "Willkommen & <b>gute</b> Reise");

  // Hold the request a moment to see the button while it is under way.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route("**/cmnd-api.php", async (route) => { await held; await route.continue(); });
  await page.press("#checkinGuest", "Enter");
  await eventually(async () => {
    assert.equal(await textOf(page.locator("#checkinSubmit")), "⏳ Processing...");
    assert.ok(await page.locator("#checkinSubmit").isDisabled());
  });
  release();
  await eventually(async () =>
    assert.equal(await textOf(page.locator("#checkinResult")), "✅ Guest checked in to room 101 successfully!"));
  await page.unroute("**/cmnd-api.php");
  assert.equal(await textOf(page.locator("#checkinSubmit")), "✅ Check In Guest");
  assert.ok(await page.locator("#checkinSubmit").isEnabled());
  // The form is cleared, dates included, and the welcome box ticked again.
  assert.equal(await page.inputValue("#checkinRoom"), "");
  assert.equal(await page.inputValue("#checkinDate"), "");
  assert.ok(await page.isChecked("#sendWelcome"));

  await eventually(() => assert.equal(apiBodies(requests).filter((b) => b.action === "send_welcome").length, 1));
  const [checkin, welcome] = apiBodies(requests).filter((b) => b.action !== "get_config");
  assert.equal(checkin.action, "checkin");
  assert.equal(checkin.room, "101");
  assert.equal(checkin.guest, HOSTILE_NAME);
  assert.equal(checkin.language, "de");
  assert.match(checkin.reservation_id, /^RES\d{13}$/);
  assert.match(checkin.checkin_date, /^\d{4}-\d{2}-\d{2}$/);
  const days = (Date.parse(checkin.checkout_date) - Date.parse(checkin.checkin_date)) / 86400000;
  assert.equal(days, 3);
  assert.equal(checkin.cmnd_username, "admin");
  assert.deepEqual(welcome, {
    action: "send_welcome", room: "101", guest: HOSTILE_NAME, welcome_text: "Willkommen & <b>gute</b> Reise",
    cmnd_username: "admin", cmnd_password: "",
  });
  await eventually(() => assert.ok(stack.received("StayNotification HTNG_HotelCheckInNotifRQ room=101")));
  await eventually(() => assert.ok(stack.documents().some((d) =>
    d.startsWith("GuestCommunications HTNG_ProfileMessageStatusNotifRQ room=101 message WELCOME_") &&
    d.endsWith('"Willkommen & <b>gute</b> Reise"')), stack.documents().join("\n")));

  await page.click("#tab-logs");
  await eventually(async () => assert.equal(await page.locator("#logList li").count(), 2));
  assert.equal(await textOf(page.locator("#logList li .type").nth(1)), "CHECK-IN");
  assert.ok((await textOf(page.locator("#logList li").nth(1))).endsWith(`${HOSTILE_NAME} checked in to room 101`));

  await page.click("#tab-rooms");
  await page.click("#refreshRooms");
  const card = page.locator('.room[data-room="101"]');
  await eventually(async () => assert.equal(await textOf(card.locator(".state")), "Occupied"));
  assert.equal(await textOf(card.locator(".guest")), HOSTILE_NAME);
  assert.match(await textOf(page.locator("#roomsResult")), /^✅ Status updated: 1 occupied, 29 vacant$/);
  await screenshot(page, "admin-panel-rooms");
  await assertInert(page, HOSTILE_NAME);

  // A card hands its room to the forms and goes back to the check-in tab.
  await page.click('.room[data-room="205"]');
  assert.equal(await page.getAttribute("#tab-checkin", "aria-selected"), "true");
  assert.ok(await page.isVisible("#panel-checkin"));
  for (const id of ["#checkinRoom", "#checkoutRoom", "#messageRoom"]) assert.equal(await page.inputValue(id), "205");

  // Result texts go away after five seconds.
  await eventually(async () => assert.ok(!(await page.isVisible("#checkinResult"))), 7000);
  await page.context().close();
});

test("each form sends its action and reports the outcome", async (t) => {
  await occupy("102");
  const page = await openPanel();
  const requests = recordRequests(page, /cmnd-api\.php$/);
  // The wake-up id is CMND's; staff would read it there, the test reads it from the simulator.
  const wakeupId = () => {
    const line = stack.documents().find((d) => d.includes(" wakeup Add ") && d.includes("room=106"));
    return line ? line.split(" wakeup Add ")[1].split(" ")[0] : "none";
  };
  const cases = [
    {
      name: "check-out", tab: "#tab-checkout", fill: { "#checkoutRoom": "102" }, submit: "#checkoutSubmit",
      result: "#checkoutResult", text: "✅ Room 102 checked out successfully!",
      sent: { action: "checkout", room: "102" }, doc: "StayNotification HTNG_HotelCheckOutNotifRQ room=102",
      cleared: "#checkoutRoom",
    },
    {
      name: "room move", tab: "#tab-roommove",
      fill: { "#moveOldRoom": "103", "#moveNewRoom": "104", "#moveGuest": "Ann Example" }, submit: "#moveSubmit",
      result: "#moveResult", text: "✅ Guest moved from room 103 to 104 successfully!",
      sent: { action: "roommove", old_room: "103", new_room: "104", guest: "Ann Example" }, cleared: "#moveGuest",
    },
    {
      name: "message", tab: "#tab-messages", fill: { "#messageRoom": "105" }, quick: '[data-quick-message="breakfast"]',
      submit: "#messageSubmit", result: "#messageResult", text: "✅ Message sent to room 105 successfully!",
      sent: { action: "message", room: "105", message: "Breakfast: 7-10 AM\nCheckout: 11 AM" },
      doc: "GuestCommunications HTNG_ProfileMessageStatusNotifRQ room=105", cleared: "#messageText",
    },
    {
      name: "wake-up", tab: "#tab-wakeup", fill: { "#wakeupRoom": "106", "#wakeupDate": "2031-03-02" },
      quick: '[data-quick-time="06:00"]', select: { "#wakeupDays": "7" }, submit: "#wakeupSubmit",
      result: "#wakeupResult", text: "✅ Wake-up scheduled for room 106 at 06:00",
      sent: { action: "schedule_wakeup", room: "106", wakeup_time: "2031-03-02T06:00:00", total_days: 7 },
      doc: "WakeupSchedulingManagement HTNG_WakeupSchedulingNotifRQ room=106 wakeup Add",
    },
    {
      name: "wake-up cancel", tab: "#tab-wakeup", fill: { "#cancelRoom": "106", "#cancelWakeupId": wakeupId },
      submit: "#cancelWakeup", result: "#cancelResult", text: () => `✅ Wake-up ${wakeupId()} canceled for room 106`,
      sent: { action: "cancel_wakeup", room: "106", wakeup_id: wakeupId },
      doc: "WakeupSchedulingManagement HTNG_WakeupSchedulingNotifRQ room=106 wakeup Delete", cleared: "#cancelWakeupId",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      requests.length = 0;
      await page.click(c.tab);
      const value = (v) => (typeof v === "function" ? v() : v);
      for (const [id, v] of Object.entries(c.fill)) await page.fill(id, value(v));
      for (const [id, v] of Object.entries(c.select || {})) await page.selectOption(id, v);
      if (c.quick) await page.click(c.quick);
      await page.click(c.submit);
      await eventually(async () => assert.equal(await textOf(page.locator(c.result)), value(c.text)));
      const [body] = apiBodies(requests);
      for (const [key, v] of Object.entries(c.sent)) assert.deepEqual(body[key], value(v), key);
      if (c.doc) await eventually(() => assert.ok(stack.received(c.doc), stack.documents().join("\n")));
      if (c.cleared) assert.equal(await page.inputValue(c.cleared), "");
    });
  }
  assert.deepEqual(page.dialogs, []);

  await page.click("#tab-logs");
  const types = await page.locator("#logList .type").allTextContents();
  assert.deepEqual(types, ["WAKEUP-CANCEL", "WAKEUP", "MESSAGE", "ROOM-MOVE", "CHECK-OUT"]);
  assert.ok((await textOf(page.locator("#logList li").nth(1))).endsWith("Wake-up scheduled: Room 106 at 06:00 for 7 day(s)"));
  await page.context().close();
});

test("a room's messages are listed as text, marked viewed and deleted", async () => {
  const page = await openPanel();
  const replies = [];
  page.on("response", async (r) => {
    if (r.url().endsWith("/cmnd-api.php")) replies.push(await r.json().catch(() => null));
  });
  await page.click("#tab-messages");
  await page.fill("#messageRoom", "208");
  await page.fill("#messageText", HOSTILE_NAME);
  await page.click("#messageSubmit");
  await eventually(async () => assert.match(await textOf(page.locator("#messageResult")), /^✅/));
  await page.fill("#viewRoom", "208");
  await page.click("#getMessages");
  await eventually(async () => assert.equal(await textOf(page.locator("#viewResult")), "✅ Found 1 message(s)"));
  const listed = await eventually(() => replies.find((r) => r && Array.isArray(r.messages)).messages[0]);
  const entry = page.locator("#messageList .message");
  assert.deepEqual(await entry.locator("dd").allTextContents(), [listed.message_id, "New", listed.text]);
  assert.equal(await entry.locator(".badge").getAttribute("class"), "badge new");
  assert.equal(await page.locator("#messageList img").count(), 0);
  await screenshot(page, "admin-panel-message-list");

  await entry.locator("button", { hasText: "Mark Viewed" }).click();
  assert.equal(await page.inputValue("#updateMessageId"), listed.message_id);
  await eventually(async () => assert.equal(await textOf(page.locator("#updateResult")),
    `✅ Message ${listed.message_id} status updated to "Viewed"`));
  // The list is fetched again half a second after the update.
  await eventually(async () => assert.equal(await textOf(entry.locator(".badge")), "Viewed"));
  assert.equal(await entry.locator(".badge").getAttribute("class"), "badge viewed");
  await entry.locator("button", { hasText: "Delete" }).click();
  await eventually(async () => assert.equal(await textOf(page.locator("#viewResult")), "📭 No messages found for this room"));
  assert.equal(await page.locator("#messageList .message").count(), 0);
  assert.deepEqual(page.dialogs, []);
  await page.context().close();
});

test("checks before sending, quick buttons without a room", async () => {
  const page = await openPanel();
  const requests = recordRequests(page, /cmnd-api\.php$/);
  await page.click("#tab-messages");
  await page.click('[data-quick-message="welcome"]');
  assert.equal(await page.inputValue("#messageText"), "");
  await page.click("#getMessages");
  assert.equal(await textOf(page.locator("#viewResult")), "❌ Please enter a room number");
  await page.click("#updateMessage");
  assert.equal(await textOf(page.locator("#updateResult")), "❌ Please enter a message ID");
  await page.click("#tab-wakeup");
  await page.click('[data-quick-time="09:00"]');
  assert.equal(await page.inputValue("#wakeupTime"), "09:00");
  await page.fill("#cancelRoom", "101");
  await page.click("#cancelWakeup");
  assert.equal(await textOf(page.locator("#cancelResult")), "❌ Room and Wake-Up ID are required");
  assert.deepEqual(page.dialogs.map((d) => d.message), ["Please enter a room number first", "Please enter a room number first"]);
  assert.deepEqual(requests, []);
  await page.context().close();
});

test("error replies, replies that are not JSON and dropped connections are reported and the page goes on", async (t) => {
  await occupy("110");
  const page = await openPanel();
  const cases = [
    // A real refusal: the gateway's CAS login fails with the saved password.
    { name: "gateway error", password: "wrong-password", expect: /^❌ Error: .+/ },
    { name: "not JSON", fault: (route) => route.fulfill({ status: 502, body: "<html>Bad gateway</html>" }), expect: /^❌ Error: .*JSON/ },
    { name: "dropped connection", fault: (route) => route.abort("connectionreset"), expect: /^❌ Error: Failed to fetch$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (c.password) await saveSettings(page, { "#settingPassword": c.password });
      if (c.fault) await page.route("**/cmnd-api.php", c.fault);
      await page.click("#tab-checkout");
      await page.fill("#checkoutRoom", "110");
      await page.click("#checkoutSubmit");
      await eventually(async () => assert.match(await textOf(page.locator("#checkoutResult")), c.expect));
      assert.equal(await textOf(page.locator("#checkoutSubmit")), "🚪 Check Out Guest");
      assert.ok(await page.locator("#checkoutSubmit").isEnabled());
      assert.equal(await page.inputValue("#checkoutRoom"), "110", "a failed check-out keeps the form");
      if (c.fault) await page.unroute("**/cmnd-api.php");
      if (c.password) await saveSettings(page, { "#settingPassword": "" });
    });
  }
  await t.test("the room grid keeps its state on an error reply", async () => {
    await page.route("**/cmnd-room-status.php", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"error":"Room store unavailable"}' }));
    await page.click("#tab-rooms");
    await page.click("#refreshRooms");
    await eventually(async () =>
      assert.equal(await textOf(page.locator("#roomsResult")), "❌ Error: Room store unavailable"));
    assert.equal(await page.locator(".room").count(), 30);
    await page.unroute("**/cmnd-room-status.php");
  });
  await page.click("#tab-checkout");
  await page.fill("#checkoutRoom", "110");
  await page.click("#checkoutSubmit");
  await eventually(async () =>
    assert.equal(await textOf(page.locator("#checkoutResult")), "✅ Room 110 checked out successfully!"));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the stored activity log keeps the newest 50 entries and can be cleared", async () => {
  await occupy("107");
  const page = await openPanel();
  await page.evaluate(() => {
    const old = Array.from({ length: 50 }, (_, i) => ({ type: "old", message: `entry ${i}`, time: new Date(0).toISOString() }));
    localStorage.setItem("cmnd_logs", JSON.stringify(old));
  });
  await page.reload();
  await page.click("#tab-checkout");
  await page.fill("#checkoutRoom", "107");
  await page.click("#checkoutSubmit");
  await eventually(async () => assert.match(await textOf(page.locator("#checkoutResult")), /^✅/));
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("cmnd_logs")));
  assert.equal(stored.length, 50);
  assert.deepEqual([stored[0].type, stored[0].message], ["check-out", "Room 107 checked out"]);
  assert.equal(stored[49].message, "entry 48");
  await page.click("#tab-logs");
  assert.equal(await page.locator("#logList li").count(), 51);

  page.confirmAnswer = false;
  await page.click("#clearLogs");
  assert.equal(await page.locator("#logList li").count(), 51);
  page.confirmAnswer = true;
  await page.click("#clearLogs");
  assert.deepEqual(await page.locator("#logList li").allTextContents(), ["No logs yet"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("cmnd_logs")), null);
  assert.deepEqual(page.dialogs.map((d) => d.message), ["Clear all logs?", "Clear all logs?"]);
  await page.context().close();
});

test("keyboard use, labels, and the desk and tablet layouts", async () => {
  for (const [name, viewport] of [["desk", { width: 1366, height: 900 }], ["tablet", { width: 700, height: 1000 }]]) {
    const page = await openPanel({ viewport });
    // Arrow keys move along the tabs; Enter in a form submits it.
    await page.focus("#tab-checkin");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-checkout");
    assert.ok(await page.isVisible("#panel-checkout"));
    await page.keyboard.press("End");
    assert.ok(await page.isVisible("#panel-settings"));
    await page.keyboard.press("Home");
    const unlabelled = await page.evaluate(() =>
      Array.from(document.querySelectorAll("input, select, textarea"))
        .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label")).map((el) => el.id));
    assert.deepEqual(unlabelled, []);
    const results = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".result")).filter((el) => el.getAttribute("role") !== "status").map((el) => el.id));
    assert.deepEqual(results, []);
    await page.fill("#checkinRoom", "301");
    await page.fill("#checkinGuest", "Jane Roe");
    await screenshot(page, `admin-panel-checkin-${name}`);
    await page.click("#tab-messages");
    await screenshot(page, `admin-panel-messages-${name}`);
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector("#panel-messages .panel-grid")).gridTemplateColumns.split(" ").length);
    assert.equal(columns, name === "desk" ? 2 : 1);
    await page.context().close();
  }
});
