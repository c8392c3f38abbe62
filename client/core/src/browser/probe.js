// Collects texts of the signed-in backend page that look like a shop name and answers them,
// best first, as one JSON text. Evaluated in the platform's page as a single expression, so it
// takes no input and leans on nothing the page defines: only the DOM and built-ins.
(() => {
  const SEPARATORS = ['-', '–', '—', '_', '|', '·', ':', '：'];
  const TITLE_SPLIT = /[-–—_|·]/;
  const WEIGHT = { field: 4, meta: 3, title: 2, body: 1 };
  const SHOP_WORDS = ['小铺', '旗舰店', '专营店', '专卖店', '店铺', '店', '铺'];
  const NAME_HINTS = ['店', '铺', '旗舰', '专营', '专卖'];
  // Backend navigation and generic words: pages show them everywhere, shops are never called so.
  const WEAK = new Set([
    '首页', '个人店', '店铺', '抖店', '抖店后台', '商家后台', '工作台', '消息', '设置', '登录',
    '搜索', '全部', '首页推荐', '商品', '订单', '数据', '店铺管理', '体验分', '查看更多', '取消',
    '确定',
  ]);
  // Verbs of buttons and links: "去开店", "立即开通店铺" and the like contain 店 but name nothing.
  const ACTION_STARTS = [
    '申请', '开启', '关闭', '去', '立即', '查看', '管理', '新建', '添加', '编辑', '设置', '退出',
    '进入', '打开', '点击', '复制', '下载', '上传', '返回', '保存', '提交', '选择', '切换',
  ];
  const ACTION_ENDS = ['开店', '关店'];
  const SERVICE_WORDS = ['货源', '服务市场', '体验分', '保证金', '店铺管理'];
  const FIELD_SELECTORS = [
    '[class*="shopName"]', '[class*="shop-name"]', '[class*="shop_name"]',
    '[data-e2e*="shopName"]', '[class*="mallName"]', '[class*="merchantName"]',
    '[class*="userName"]', '[class*="accountName"]',
  ];
  const BODY_PATTERN =
    /[\u4e00-\u9fa5A-Za-z0-9（）()·\-]{2,24}(?:小铺|旗舰店|专营店|专卖店|店铺|店|铺)/g;
  const BODY_SKIP = ['为您', '提供', '支持', '帮助', '或', '的', '可', '请'];
  const BODY_MATCH_LIMIT = 20;

  const clean = (value) => String(value == null ? '' : value).replace(/\s+/g, ' ').trim();
  const hasAny = (text, words) => words.some((w) => text.includes(w));
  const notAName = (text) =>
    ACTION_STARTS.some((w) => text.startsWith(w)) ||
    ACTION_ENDS.some((w) => text.endsWith(w)) ||
    hasAny(text, SERVICE_WORDS);

  const recorded = [];
  const seen = new Set();
  const add = (value, source) => {
    let text = clean(value);
    if (SEPARATORS.includes(text.charAt(0))) text = text.slice(1).trim();
    if (text.length < 2 || text.length > 32) return;
    if (WEAK.has(text) || notAName(text) || seen.has(text)) return;
    seen.add(text);
    const bonus = hasAny(text, SHOP_WORDS) ? (text.length >= 4 ? 2 : 1) : 0;
    recorded.push({ text, score: WEIGHT[source] + bonus, order: recorded.length });
  };

  for (const selector of FIELD_SELECTORS) {
    for (const element of document.querySelectorAll(selector)) {
      add(element.innerText || element.textContent || '', 'field');
    }
  }

  const metas = Array.from(document.getElementsByTagName('meta'));
  for (const name of ['og:site_name', 'application-name']) {
    const meta =
      metas.find((m) => m.getAttribute('property') === name) ||
      metas.find((m) => m.getAttribute('name') === name);
    if (meta) add(meta.getAttribute('content'), 'meta');
  }

  const title = document.title || '';
  for (const piece of title.split(TITLE_SPLIT)) add(piece, 'title');

  const bodyText = document.body ? document.body.innerText || '' : '';
  let examined = 0;
  for (const match of bodyText.matchAll(BODY_PATTERN)) {
    if (++examined > BODY_MATCH_LIMIT) break;
    const text = clean(match[0]);
    if (text.length < 3 || hasAny(text, BODY_SKIP)) continue;
    add(text, 'body');
  }

  // Highest score first, then the longer text; the recording order settles the rest, so the
  // outcome never depends on how the engine sorts.
  recorded.sort((a, b) => b.score - a.score || b.text.length - a.text.length || a.order - b.order);

  // A name and the same name cut short (or extended) are one shop: the better ranked stays.
  const kept = [];
  for (const { text } of recorded) {
    if (kept.some((k) => k.startsWith(text) || text.startsWith(k))) continue;
    kept.push(text);
  }

  return JSON.stringify({
    title,
    url: String(location.href),
    candidates: kept.slice(0, 6),
    hasShopWord: kept.some((text) => hasAny(text, NAME_HINTS)),
  });
})()
