// Diagnostics in the page: logClient writes a page line into this node's log (through the loopback
// server), and the "局域网全设备诊断日志" dialog gathers, shows, copies and exports the reports of
// every node on the LAN.

// Fire and forget: a failure, or a page that cannot send, never disturbs the caller.
export function logClient(tag, message, session = '', level = 'info') {
  if (!message || typeof fetch !== 'function') return;
  try {
    const body = JSON.stringify({ level: String(level), tag: String(tag), session: String(session || ''), message: String(message) });
    fetch('/api/logs/client', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      keepalive: true,
    }).catch(() => {});
  } catch {
    // nothing to do: logging must not fail the page
  }
}

// "tavimor-lan-logs-2026-12-15T12-00-00.txt" from the current UTC time.
export function exportFileName(now = new Date()) {
  return `tavimor-lan-logs-${now.toISOString().replace(/[:.]/g, '-').slice(0, 19)}.txt`;
}

export function reportTitle(report) {
  let title = report.local ? '本机 · ' : '';
  title += report.device || report.address || '设备';
  if (report.version) title += ` v${report.version}`;
  return title;
}

export function reportMeta(report) {
  if (report.error) {
    return `${report.device || '远端设备'} (${report.address || '未知地址'}) · 拉取失败`;
  }
  const lines = Array.isArray(report.lines) ? report.lines : [];
  let system = `${report.os || ''}/${report.arch || ''}`;
  if (system.startsWith('/')) system = system.slice(1);
  if (system.endsWith('/')) system = system.slice(0, -1);
  const items = [
    report.local ? '本机' : '远端设备',
    `v${report.version || '?'}`,
    system,
    report.address || '',
    report.link ? `网络:${report.link}` : '',
    report.state ? `状态:${report.state}` : '',
    report.activePeer ? `当前主控:${report.activePeer}` : '',
    report.display ? `桌面:${report.display}` : '',
    Array.isArray(report.peers) ? `已发现${report.peers.length}台` : '',
    `${lines.length}/${Number(report.totalLines) || 0}行`,
  ];
  return items.filter((s) => s).join(' · ');
}

// `request(query)` answers GET /api/host/logs?query (the host panel's keyed request).
export function initializeLanLogs(desktopKey, request) {
  const $ = (id) => document.getElementById(id);
  const openButton = $('open-lan-logs');
  const backdrop = $('logs-backdrop');
  if (!openButton || !backdrop || !desktopKey) return;
  const tabs = $('logs-tabs');
  const mode = $('logs-mode');
  const refreshButton = $('logs-refresh');
  const feedback = $('logs-feedback');
  const meta = $('logs-meta');
  const content = $('logs-content');

  const state = { reports: [], formatted: '', selected: -1, loading: false, feedbackTimer: 0 };

  function showFeedback(text, isError = false) {
    clearTimeout(state.feedbackTimer);
    feedback.textContent = text;
    feedback.dataset.error = isError ? 'true' : 'false';
    feedback.hidden = false;
    state.feedbackTimer = setTimeout(() => { feedback.hidden = true; }, isError ? 5000 : 2800);
  }

  function render() {
    tabs.replaceChildren();
    state.reports.forEach((report, i) => {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.className = 'logs-tab';
      if (i === state.selected) tab.classList.add('selected');
      tab.setAttribute('aria-selected', i === state.selected ? 'true' : 'false');
      const dot = document.createElement('span');
      dot.className = 'logs-tab-dot';
      dot.dataset.state = report.error ? 'error' : 'ok';
      const title = document.createElement('span');
      title.textContent = reportTitle(report);
      tab.append(dot, title);
      tab.addEventListener('click', () => {
        state.selected = i;
        render();
      });
      tabs.append(tab);
    });
    const report = state.reports[state.selected];
    if (!report) {
      meta.textContent = state.loading ? '正在向局域网内所有设备拉取日志…' : '暂无可显示的设备日志。';
      content.value = '';
      return;
    }
    meta.textContent = reportMeta(report);
    if (report.error) {
      content.value = `无法获取该设备的日志：\n${report.error}`;
      return;
    }
    const lines = Array.isArray(report.lines) ? report.lines : [];
    content.value = lines.length ? lines.join('\n') : '（该设备当前暂无日志记录）';
    content.scrollTop = content.scrollHeight;
  }

  async function fetchAll() {
    if (state.loading) return;
    state.loading = true;
    refreshButton.disabled = true;
    refreshButton.textContent = '拉取中…';
    showFeedback('正在并发拉取局域网内所有设备的日志…');
    render();
    try {
      const query = new URLSearchParams({ target: 'all', mode: mode.value, lines: '400' });
      const data = (await request(query)) || {};
      const previous = state.reports[state.selected];
      state.reports = Array.isArray(data.reports) ? data.reports : [];
      state.formatted = typeof data.formatted === 'string' ? data.formatted : '';
      const again = previous ? state.reports.findIndex((r) => r.address === previous.address) : -1;
      state.selected = again >= 0 ? again : (state.reports.length ? 0 : -1);
      const good = state.reports.filter((r) => !r.error).length;
      showFeedback(`已拉取 ${good}/${state.reports.length} 台设备日志`);
    } catch (err) {
      showFeedback((err && err.message) || '拉取日志失败', true);
    } finally {
      state.loading = false;
      refreshButton.disabled = false;
      refreshButton.textContent = '刷新全部';
      render();
    }
  }

  async function copyAll() {
    if (!state.formatted) {
      showFeedback('暂无可复制的日志', true);
      return;
    }
    try {
      if (typeof window.corvantisClipboard === 'function') {
        await window.corvantisClipboard('write', state.formatted, desktopKey);
      } else {
        await navigator.clipboard.writeText(state.formatted);
      }
      showFeedback('已复制全部设备诊断日志到剪贴板');
    } catch {
      showFeedback('复制失败，请点击导出报告', true);
    }
  }

  function exportAll() {
    if (!state.formatted) {
      showFeedback('暂无可导出的日志', true);
      return;
    }
    const blob = new Blob([state.formatted], { type: 'text/plain;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = exportFileName();
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    showFeedback('已导出全网诊断日志报告');
  }

  function open() {
    backdrop.hidden = false;
    fetchAll();
  }

  function close() {
    backdrop.hidden = true;
  }

  openButton.addEventListener('click', open);
  $('close-logs').addEventListener('click', close);
  backdrop.addEventListener('click', (e) => {
    if (e.target === backdrop) close();
  });
  // Captured first: Escape closes this dialog and nothing beneath it.
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !backdrop.hidden) {
      e.stopImmediatePropagation();
      e.preventDefault();
      close();
    }
  }, true);
  mode.addEventListener('change', fetchAll);
  refreshButton.addEventListener('click', fetchAll);
  $('logs-copy').addEventListener('click', copyAll);
  $('logs-download').addEventListener('click', exportAll);
  render();
}
