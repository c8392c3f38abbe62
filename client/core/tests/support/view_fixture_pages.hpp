#pragma once

namespace merxel::test {

// A button, a text field and a long page; what reaches them is kept in `window.state`:
// clicks on the button (at 100..300 × 200..300) with their coordinates, every key pressed,
// and the Enters pressed in the field (at 100..400 × 400..430).
inline constexpr const char* kViewInputPage = R"(<!doctype html><html><head>
<meta charset='utf-8'><title>输入</title>
<style>body{margin:0;height:4000px;background:linear-gradient(#fff,#36c)}
#target{position:absolute;left:100px;top:200px;width:200px;height:100px}
#field{position:absolute;left:100px;top:400px;width:300px;height:30px}</style></head><body>
<button id='target'>点我</button><input id='field'>
<script>
window.state = {clicks: [], keys: [], enters: 0};
document.getElementById('target').addEventListener('click',
  (e) => state.clicks.push([e.clientX, e.clientY]));
document.addEventListener('keydown', (e) => state.keys.push(e.key));
document.getElementById('field').addEventListener('keydown',
  (e) => { if (e.key === 'Enter') state.enters++; });
</script></body></html>)";

// A 1440 × 900 page that never stops changing, so a screencast always has frames to send.
// No scroll bar: pictures clipped to the layout viewport are the whole viewport.
inline constexpr const char* kViewMovingPage = R"(<!doctype html><html><head>
<meta charset='utf-8'><title>动画</title>
<style>html,body{margin:0;overflow:hidden;width:100%;height:100%;
background:linear-gradient(135deg,#fafafa,#d0e0ff)}
#box{position:absolute;top:300px;width:240px;height:240px;background:#c33}
#count{position:absolute;left:40px;top:40px;font:48px sans-serif}</style></head><body>
<div id='box'></div><div id='count'>0</div>
<script>
let frames = 0;
function step(t) {
  frames++;
  document.getElementById('box').style.left = ((t / 4) % 1200) + 'px';
  document.getElementById('count').textContent = frames;
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

}  // namespace merxel::test
