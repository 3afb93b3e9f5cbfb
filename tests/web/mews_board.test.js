// The Mews connector's room status board in Chromium, against velmaro, the
// CMND simulator and the Mews simulator playing a short afternoon at the
// hotel (four arrivals, a language change, a room move, a departure).
"use strict";

const { test, before, after } = require("node:test");
const {
  assert, eventually, sleep, startStack, launchBrowser, openPage, screenshot, recordRequests, textOf, assertInert,
  HOSTILE_NAME,
} = require("./harness");

let stack;
let browser;

before(async () => {
  stack = await startStack({
    mewsArgs: ["--mews-listen", "127.0.0.1:0", "--mews-demo", "on", "--mews-demo-pace", "0", "--mews-hotel", HOSTILE_NAME],
    simReady: /^mews-sim demo: done/,
  });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (stack) await stack.stop();
});

const cardTexts = (page) =>
  page.locator("#roomGrid .room").evaluateAll((cards) => cards.map((c) => Array.from(c.querySelectorAll("h2, .category, .guest-name, .details li"), (e) => e.textContent)));

async function load(page, key) {
  await page.fill("#apiKey", key);
  await page.click("#loadRooms");
}

test("the board shows Mews's checked-in guests; the key lives for the browser session only", async () => {
  const page = await openPage(browser, stack.mewsURL + "/");
  const requests = recordRequests(page, /\/api\/rooms\/status$/);
  assert.equal(await textOf(page.locator("#roomMessage")), 'Enter your API key and click "Load Rooms" to view room status');
  assert.deepEqual(await page.locator(".counter dd").allTextContents(), ["-", "-", "-"]);
  await page.click("#loadRooms");
  assert.deepEqual(page.dialogs.map((d) => d.message), ["Please enter your API key"]);
  assert.deepEqual(requests, []);

  await load(page, stack.mewsKey);
  await eventually(async () => assert.deepEqual(await page.locator(".counter dd").allTextContents(), ["10", "3", "7"]), 20000);
  assert.equal(requests[0].headers["x-api-key"], stack.mewsKey);
  const cards = await cardTexts(page);
  assert.deepEqual(cards.map((c) => c.slice(0, 3)), [
    ["102", "🏷️ Standard Double", "Lukas Meyer"],
    ["104", "🏷️ Standard Double", "James Walker"],
    ["201", "🏷️ Junior Suite", "Sophie Martin"],
  ]);
  assert.deepEqual(cards[0].slice(3, 6), ["👤 Male", "🎂 N/A", "💬 en-US"]);
  assert.match(cards[0][6], /^Check-in: \d{4}-\d{2}-\d{2}$/);
  assert.match(cards[0][7], /^Check-out: \d{4}-\d{2}-\d{2}$/);
  assert.match(await textOf(page.locator("#lastUpdate")), /^Updated: \d/);
  await screenshot(page, "mews-board-desk");

  const storage = await page.evaluate(() => ({
    session: sessionStorage.getItem("mewsApiKey"), local: JSON.stringify(Object.assign({}, localStorage)),
  }));
  assert.equal(storage.session, stack.mewsKey);
  assert.ok(!storage.local.includes(stack.mewsKey), "the key reached persistent storage");
  // Opening again in the same session loads at once; a new session starts empty.
  await page.reload();
  assert.equal(await page.inputValue("#apiKey"), stack.mewsKey);
  await eventually(async () => assert.equal(await page.locator("#roomGrid .room").count(), 3), 20000);
  const fresh = await openPage(browser, stack.mewsURL + "/");
  assert.equal(await fresh.inputValue("#apiKey"), "");
  assert.deepEqual(await fresh.locator(".counter dd").allTextContents(), ["-", "-", "-"]);
  await fresh.context().close();
  await page.context().close();
});

test("the guests reached the check-in admin, whose header shows the hotel's name as text", async () => {
  const page = await openPage(browser, stack.adminURL + "/");
  await page.fill("#apiKey", stack.apiKey);
  await page.click("#saveKey");
  await eventually(async () => assert.equal(await textOf(page.locator("#hotelName")), `— ${HOSTILE_NAME}`), 15000);
  await eventually(async () => {
    const guests = await page.locator("#activityRows td:nth-child(5)").allTextContents();
    for (const guest of ["Lukas Meyer", "James Walker", "Sophie Martin"]) assert.ok(guests.includes(guest), guests.join());
  }, 15000);
  await assertInert(page, HOSTILE_NAME);
  await page.context().close();
});

test("replies are shown by their content: empty values, markup in names, no guests, no rooms", async (t) => {
  const page = await openPage(browser, stack.mewsURL + "/");
  const room = (name, guest) => ({
    id: "r-" + name, name, state: "Dirty", type: "Room", category: "", is_occupied: guest !== null, guest,
  });
  const cases = [
    {
      name: "an occupied room with empty values and markup in the guest's name",
      reply: { rooms: [room("", { name: HOSTILE_NAME, sex: "", birthday: "", language: "", checkout_date: "", checkin_date: "" })], total: 1, occupied: 1, vacant: 0 },
      cards: [["N/A", "🏷️ N/A", HOSTILE_NAME, "👤 N/A", "🎂 N/A", "💬 N/A", "Check-in: N/A", "Check-out: N/A"]],
    },
    { name: "rooms but nobody checked in", reply: { rooms: [room("101", null)], total: 1, occupied: 0, vacant: 1 }, message: "No checked-in guests" },
    { name: "no rooms", reply: { rooms: [], total: 0, occupied: 0, vacant: 0 }, message: "No rooms found" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await page.route("**/api/rooms/status", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(c.reply) }));
      await load(page, "any-key");
      await eventually(async () => {
        if (c.cards) assert.deepEqual(await cardTexts(page), c.cards);
        else assert.equal(await textOf(page.locator("#roomMessage")), c.message);
      });
      if (c.cards) await assertInert(page, HOSTILE_NAME);
      else assert.equal(await page.locator("#roomGrid .room").count(), 0);
      await page.unroute("**/api/rooms/status");
    });
  }
  await page.context().close();
});

test("a wrong key, error replies and dropped connections show in the error box and the page goes on", async (t) => {
  const page = await openPage(browser, stack.mewsURL + "/");
  const cases = [
    { name: "wrong key", key: "wrong-key", expect: /^Error: Invalid API key$/ },
    { name: "server error", fault: (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"mews API error 500"}' }), expect: /^Error: Failed to load rooms$/ },
    { name: "not JSON", fault: (r) => r.fulfill({ status: 200, body: "<html>proxy</html>" }), expect: /^Error: .*JSON/ },
    { name: "dropped connection", fault: (r) => r.abort("connectionreset"), expect: /^Error: Failed to fetch$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      if (c.fault) await page.route("**/api/rooms/status", c.fault);
      await load(page, c.key || stack.mewsKey);
      await eventually(async () => assert.match(await textOf(page.locator("#roomMessage")), c.expect));
      assert.equal(await page.getAttribute("#roomMessage", "class"), "message error");
      if (c.fault) await page.unroute("**/api/rooms/status");
    });
  }
  await load(page, stack.mewsKey);
  await eventually(async () => assert.equal(await page.locator("#roomGrid .room").count(), 3), 20000);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the board asks again every 60 seconds while a key is entered", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install();
  const requests = recordRequests(page, /\/api\/rooms\/status$/);
  await page.goto(stack.mewsURL + "/");
  await load(page, stack.mewsKey);
  await eventually(() => assert.equal(requests.length, 1));
  await page.clock.runFor(60000);
  await eventually(() => assert.equal(requests.length, 2));
  await page.fill("#apiKey", "");
  await page.clock.runFor(60000);
  await sleep(300);
  assert.equal(requests.length, 2);
  await context.close();
});

test("labels, keyboard and the tablet layout", async () => {
  const page = await openPage(browser, stack.mewsURL + "/", { viewport: { width: 768, height: 1024 } });
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll("input, select, textarea"))
      .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label")).map((el) => el.id));
  assert.deepEqual(unlabelled, []);
  assert.equal(await page.getAttribute("#roomMessage", "role"), "status");
  await page.focus("#apiKey");
  await page.keyboard.type(stack.mewsKey);
  await page.keyboard.press("Enter");
  await eventually(async () => assert.equal(await page.locator("#roomGrid .room").count(), 3), 20000);
  await screenshot(page, "mews-board-tablet");
  await page.context().close();
});
