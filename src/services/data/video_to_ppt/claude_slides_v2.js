// Page state stays global: inline handlers in the fragment call go(cur+1) and toggleTheme().
var cur = 0, total = 0, isDark = false;
var THEME_KEY = 'claude-v2-theme';

function drawIcons() {
  // The icon script is missing when the page is opened offline or its CDN is blocked.
  if (typeof lucide !== 'undefined') lucide.createIcons({ attrs: { 'stroke-width': 1.5 } });
}

function updateProgress() {
  var bar = document.querySelector('.progress-bar');
  if (bar && total > 0) bar.style.width = ((cur + 1) / total * 100) + '%';
}

function animateActive() {
  requestAnimationFrame(function () {
    var active = document.querySelector('.slide.active');
    if (active) active.classList.add('animating');
  });
}

function go(n) {
  if (n < 0 || n >= total || n === cur) return;
  document.querySelectorAll('.slide').forEach(function (s, i) {
    s.classList.remove('animating');
    s.classList.toggle('active', i === n);
  });
  document.querySelectorAll('.nav-dot').forEach(function (d, i) { d.classList.toggle('active', i === n); });
  var counter = document.querySelector('.page-num span');
  if (counter) counter.textContent = n + 1;
  cur = n;
  updateProgress();
  animateActive();
}

function setThemeIcon() {
  var icon = document.querySelector('.theme-toggle [data-lucide], .theme-toggle svg, .theme-toggle i');
  if (!icon) return false;
  // Once drawn, the <i> has become an <svg>: put a fresh <i> back so the new icon is drawn.
  var fresh = document.createElement('i');
  fresh.setAttribute('data-lucide', isDark ? 'sun' : 'moon');
  icon.parentNode.replaceChild(fresh, icon);
  return true;
}

function toggleTheme() {
  isDark = !isDark;
  document.documentElement.setAttribute('data-theme', isDark ? 'dark' : '');
  if (setThemeIcon()) drawIcons();
  try { localStorage.setItem(THEME_KEY, isDark ? 'dark' : 'light'); } catch (e) { /* storage off */ }
}

function onReady(fn) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
  else fn();
}

onReady(function () {
  try {
    if (localStorage.getItem(THEME_KEY) === 'dark') {
      isDark = true;
      document.documentElement.setAttribute('data-theme', 'dark');
      setThemeIcon();
    }
  } catch (e) { /* storage off (e.g. a sandboxed page) */ }
  drawIcons();
  var slides = document.querySelectorAll('.slide');
  var bar = document.getElementById('navDots');
  if (bar && slides.length > 0) {
    bar.innerHTML = '';
    slides.forEach(function (s, i) {
      var dot = document.createElement('div');
      dot.className = i === 0 ? 'nav-dot active' : 'nav-dot';
      dot.setAttribute('data-index', i);
      dot.addEventListener('click', function () { go(i); });
      bar.appendChild(dot);
    });
    var counter = document.querySelector('.page-num');
    if (counter) counter.innerHTML = '<span>1</span> / ' + slides.length;
  }
  total = slides.length;
  updateProgress();
  animateActive();
  var button = document.querySelector('.theme-toggle');
  if (button) button.addEventListener('click', toggleTheme);
});

document.addEventListener('keydown', function (e) {
  var target;
  switch (e.key) {
    case 'ArrowRight': case 'ArrowDown': case ' ': case 'PageDown': target = cur + 1; break;
    case 'ArrowLeft': case 'ArrowUp': case 'PageUp': target = cur - 1; break;
    case 'Home': target = 0; break;
    case 'End': target = total - 1; break;
    case 'd': case 'D': toggleTheme(); return;
    default: return;
  }
  e.preventDefault();
  go(target);
});

(function () {
  var startX = 0;
  document.addEventListener('touchstart', function (e) { startX = e.changedTouches[0].screenX; });
  document.addEventListener('touchend', function (e) {
    var dx = startX - e.changedTouches[0].screenX;
    if (dx > 50) go(cur + 1);
    else if (dx < -50) go(cur - 1);
  });
})();
