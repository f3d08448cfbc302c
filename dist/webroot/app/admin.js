// The administration pages: users and groups, shares with their indexing, and the pieces they
// share (dialogs, the folder browser, access rules). Every change is a POST with the session's
// token; the server checks the administrator role and answers "stale" when someone else saved
// the record meanwhile, and the page then shows the current record again.
import { BASE, h, fill, formatBytes, formatTime, plural } from './dom.js';
import { get, post } from './api.js';
import { route } from './router.js';

function title(text) {
  document.title = `${text} · Zunacast`;
}

function heading(text, sub) {
  return [h('h1', { text }), sub ? h('p', { class: 'sub', text: sub }) : null];
}

// ---- forms and dialogs -------------------------------------------------------------------------

let fieldCount = 0;

function field(label, input, help) {
  const id = input.id || `field-${++fieldCount}`;
  input.id = id;
  return h('div', { class: 'field' }, h('label', { for: id, text: label }), input, help ? h('p', { class: 'help', text: help }) : null);
}

function checkbox(label, name, checked) {
  const input = h('input', { type: 'checkbox', name, checked: !!checked, id: `field-${++fieldCount}` });
  return h('div', { class: 'check' }, input, h('label', { for: input.id, text: label }));
}

function input(name, value, extra = {}) {
  return h('input', { name, value: value === undefined || value === null ? '' : String(value), ...extra });
}

// A limit: a box that switches it on and the number it holds (with its unit, and `more` after it).
function limit(label, enabledName, enabled, valueName, value, unit, more) {
  const box = h('input', { type: 'checkbox', name: enabledName, checked: !!enabled, id: `field-${++fieldCount}` });
  const number = input(valueName, value, { type: 'number', min: 0, inputmode: 'numeric', 'aria-label': `${label} (${unit})` });
  // The number counts only while the limit is on; it is kept (and sent) while off.
  const follow = () => {
    number.disabled = !box.checked;
    if (more) more.disabled = !box.checked;
  };
  box.addEventListener('change', follow);
  follow();
  return h('div', { class: 'limit' },
    h('div', { class: 'check' }, box, h('label', { for: box.id, text: label })),
    h('div', { class: 'limit-value' }, number, h('span', { class: 'unit' }, unit, more || null)));
}

// A dialog belongs to the page that opened it: going elsewhere (the back button, a link) closes it.
window.addEventListener('hashchange', () => {
  for (const dialog of document.querySelectorAll('dialog.admin-dialog')) {
    dialog.close();
    dialog.remove();
  }
});

// Opens a modal dialog; `build(close)` makes its content. Returns the dialog element.
function openDialog(label, build) {
  const dialog = h('dialog', { class: 'admin-dialog', 'aria-label': label });
  const close = () => {
    dialog.close();
    dialog.remove();
  };
  dialog.addEventListener('cancel', () => setTimeout(() => dialog.remove(), 0));
  fill(dialog, h('h2', { text: label }), build(close));
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}

function errorLine() {
  return h('p', { class: 'form-error', role: 'alert', hidden: true });
}

function showFormError(line, error) {
  line.textContent = error.code === 'stale'
    ? 'This record was changed by someone else: the form now shows the current state. Make your change again.'
    : error.message;
  line.hidden = false;
}

function formFields(form) {
  const fields = {};
  for (const element of form.elements) {
    if (!element.name) continue;
    if (element.type === 'checkbox') fields[element.name] = element.checked ? 'true' : 'false';
    else fields[element.name] = element.value;
  }
  return fields;
}

// ---- access rules ------------------------------------------------------------------------------

// Rules as the server takes them: "allow|deny,user,group,address" joined by ";".
function rulesText(rules) {
  return rules.map((r) => [r.allowed ? 'allow' : 'deny', r.user || '', r.group || '', r.address || ''].join(',')).join(';');
}

function rulesEditor(rules, accounts) {
  const list = h('ul', { class: 'rules' });
  const add = (rule) => {
    const who = h('select', { 'aria-label': 'Who', class: 'rule-who' },
      h('option', { value: '', text: 'Everyone' }),
      accounts.users.map((u) => h('option', { value: `u:${u.id}`, text: `User ${u.name}` })),
      accounts.groups.map((g) => h('option', { value: `g:${g.id}`, text: `Group ${g.name}` })));
    who.value = rule.user ? `u:${rule.user}` : rule.group ? `g:${rule.group}` : '';
    const kind = h('select', { 'aria-label': 'Allow or deny', class: 'rule-kind' },
      h('option', { value: 'allow', text: 'Allow' }), h('option', { value: 'deny', text: 'Deny' }));
    kind.value = rule.allowed ? 'allow' : 'deny';
    const address = input('', rule.address, { placeholder: 'any address', 'aria-label': 'Address pattern (e.g. 192.168.1.*)', class: 'address' });
    const item = h('li', { class: 'rule' }, kind, who, address,
      h('button', { type: 'button', class: 'button rule-remove', text: 'Remove', 'aria-label': 'Remove this rule', onclick: () => item.remove() }));
    item.rule = () => {
      const value = who.value;
      return {
        allowed: kind.value === 'allow', user: value.startsWith('u:') ? value.slice(2) : '',
        group: value.startsWith('g:') ? value.slice(2) : '', address: address.value.trim(),
      };
    };
    list.append(item);
  };
  rules.forEach(add);
  const element = h('div', { class: 'rules-editor' }, list,
    h('button', { type: 'button', class: 'button add-rule', text: 'Add a rule', onclick: () => add({ allowed: true }) }));
  element.value = () => rulesText([...list.children].map((item) => item.rule()));
  return element;
}

// ---- the folder browser ------------------------------------------------------------------------

// Lists the server's folders (folders only); `onChoose(path)` gets the chosen one.
function folderBrowser(start, onChoose) {
  const box = h('div', { class: 'folder-browser' });
  const open = async (path) => {
    let data;
    try {
      data = await get('admin/folders', { path });
    } catch (error) {
      fill(box, h('p', { class: 'form-error', role: 'alert', text: error.message }),
        h('button', { type: 'button', class: 'button', text: 'Start over', onclick: () => open('') }));
      return;
    }
    fill(box,
      h('p', { class: 'current-folder' }, h('span', { class: 'label', text: 'Folder: ' }), h('code', { text: data.path })),
      h('div', { class: 'actions' },
        data.parent !== null ? h('button', { type: 'button', class: 'button', text: 'Up', 'aria-label': 'Up one folder', onclick: () => open(data.parent) }) : null,
        h('button', { type: 'button', class: 'button primary choose-folder', text: 'Choose this folder', onclick: () => onChoose(data.path) })),
      data.items.length
        ? h('ul', { class: 'folders' }, data.items.map((item) => h('li', null,
          h('button', { type: 'button', class: 'link-button folder-entry', text: item.name, onclick: () => open(item.path) }))))
        : h('p', { class: 'empty', text: 'No folders inside.' }));
  };
  open(start || '');
  return box;
}

// ---- shares ------------------------------------------------------------------------------------

function progressText(job, share) {
  const what = { validating: 'Checking the known files', analyzing: 'Looking for files', indexing: 'Reading tags' }[job.state] || 'Indexing';
  const kind = job.kind && job.kind !== 'Index All Files' && job.kind !== 'Index New Files Only' ? ` (${job.kind.toLowerCase()})` : '';
  return `${what} of ${share ? share.name : 'a share'}${kind}: ${plural(job.filesFound, 'file', 'files')} found, ` +
    `${job.filesDone.toLocaleString()} read, ${plural(job.foldersFound, 'folder', 'folders')}.`;
}

// How a share follows the disk, and what its last run found.
function watchText(share) {
  const watching = share.watching || {};
  if (!share.watch) return 'Not watched';
  if (watching.state === 'rescanning') return `Rescanned periodically: ${watching.reason}`;
  if (watching.state === 'watching') return `Watching ${plural(watching.folders, 'folder', 'folders')}`;
  return 'Starting to watch';
}

function lastRunPanel(share) {
  const run = share.lastRun;
  if (!run) return null;
  const figures = `${run.kind}, ${formatTime(run.started)}: ${plural(run.filesFound, 'file', 'files')} found, ` +
    `${run.filesRead.toLocaleString()} read; ${run.added.toLocaleString()} added, ${run.changed.toLocaleString()} changed, ` +
    `${run.removed.toLocaleString()} removed${run.completed ? '' : ' (interrupted)'}.`;
  const unreadable = run.unreadableCount
    ? h('details', { class: 'unreadable' }, h('summary', { text: `${plural(run.unreadableCount, 'file', 'files')} could not be read` }),
      h('ul', null, ...run.unreadable.map((item) => h('li', { text: item.path }))))
    : null;
  return h('div', { class: 'help last-run' }, h('span', { text: figures }), unreadable);
}

function shareDialog(share, accounts, done) {
  const adding = !share;
  const record = share || { name: '', path: '', autoIndex: false, autoIndexInterval: 60, watch: true, rules: [{ allowed: true }] };
  openDialog(adding ? 'Add a share' : `Share ${record.name}`, (close) => {
    const error = errorLine();
    const path = input('path', record.path, { required: true, spellcheck: 'false' });
    const browser = h('div', { class: 'browser-slot' });
    const rules = rulesEditor(record.rules, accounts);
    const form = h('form', { class: 'admin-form', novalidate: true },
      field('Name', input('name', record.name, { required: true, autocomplete: 'off' })),
      field('Folder', path),
      h('button', { type: 'button', class: 'button browse', text: 'Browse the server…', onclick: () => {
        fill(browser, folderBrowser(path.value, (chosen) => {
          path.value = chosen;
          const name = form.elements.namedItem('name');
          if (!name.value) name.value = chosen.split('/').filter(Boolean).pop() || 'Music';
          fill(browser);
        }));
      } }),
      browser,
      checkbox('Follow changes on disk (new, changed, moved and deleted files show within seconds)', 'watch', record.watch),
      adding ? null : checkbox('Index automatically', 'autoIndex', record.autoIndex),
      adding ? null : field('Every (minutes)', input('autoIndexInterval', record.autoIndexInterval, { type: 'number', min: 1 })),
      h('fieldset', null, h('legend', { text: 'Who may use it' }), rules,
        h('p', { class: 'help', text: 'One deny rule that applies wins over every allow rule.' })),
      error,
      h('div', { class: 'actions' },
        h('button', { type: 'submit', class: 'button primary', text: adding ? 'Add' : 'Save' }),
        h('button', { type: 'button', class: 'button', text: 'Cancel', onclick: close })));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const fields = formFields(form);
      fields.rules = rules.value();
      try {
        if (adding) await post('admin/shares', { action: 'add', ...fields });
        else await post('admin/shares', { action: 'update', id: record.id, revision: record.revision, ...fields });
        close();
        done();
      } catch (failure) {
        showFormError(error, failure);
        if (failure.code === 'stale') {
          close();
          done(record.id);
        }
      }
    });
    return form;
  });
}

route('admin-shares', /^admin\/shares$/, async ({ main, query, signal }) => {
  title('Shares');
  const first = query.get('first') === '1';
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const progress = h('div', { class: 'progress-panel', 'aria-live': 'polite' });
  const table = h('tbody');
  let accounts = { users: [], groups: [] };
  let data = null;
  let timer = null;

  const act = async (fields, message) => {
    try {
      await post('admin/shares', fields);
      status.textContent = message;
    } catch (error) {
      status.textContent = error.message;
    }
    refresh().catch(() => {});
  };

  const render = () => {
    const byDbId = new Map(data.items.map((share) => [share.dbId, share]));
    const job = data.indexing.current;
    if (job) {
      const share = byDbId.get(job.share);
      fill(progress, h('p', { class: 'progress-text', text: progressText(job, share) }),
        h('progress', { max: Math.max(job.filesFound, 1), value: job.filesDone, 'aria-label': 'Files read' }),
        job.item ? h('p', { class: 'help current-item', text: job.item }) : null,
        share ? h('button', { type: 'button', class: 'button danger abort', text: 'Abort', onclick: () => act({ action: 'abort', id: share.id }, 'Indexing aborted.') }) : null);
      progress.hidden = false;
    } else if (data.indexing.queued.length) {
      const waiting = data.indexing.queued.map((id) => byDbId.get(id)).filter(Boolean).map((share) => share.name);
      fill(progress, h('p', { class: 'progress-text', text: `Waiting to index ${waiting.join(', ') || 'a share'}…` }));
      progress.hidden = false;
    } else {
      fill(progress);
      progress.hidden = true;
    }
    fill(table, ...data.items.map((share) => h('tr', { dataset: { share: share.name } },
      h('td', { class: 'share-cell' }, h('strong', { text: share.name }), h('div', { class: 'help', text: share.path }),
        h('div', { class: 'help watching', text: watchText(share) }), lastRunPanel(share)),
      // While its first run reads it, the share's own counts are still those of before: the run's.
      h('td', { class: 'files', dataset: { label: 'Files' }, text: job && job.share === share.dbId && !share.files ? `${job.filesFound.toLocaleString()} found` : share.files.toLocaleString() }),
      h('td', { class: 'library-counts' }, ...(job && job.share === share.dbId && !share.files ? ['…']
        : [h('div', { text: plural(share.albums, 'album', 'albums') }), h('div', { text: plural(share.artists, 'artist', 'artists') })])),
      h('td', { class: 'optional', text: job && job.share === share.dbId && !share.files ? '…' : `${share.folders.toLocaleString()} · ${formatBytes(share.size)}` }),
      h('td', { class: 'optional indexed', text: job && job.share === share.dbId ? 'now' : data.indexing.queued.includes(share.dbId) ? 'waiting' : formatTime(share.lastIndexed) }),
      h('td', { class: 'actions-cell' }, h('div', { class: 'row-buttons' },
        h('button', { type: 'button', class: 'button index-new', text: 'Index new', 'aria-label': `Index new files of ${share.name}`, onclick: () => act({ action: 'index', id: share.id, all: 'false' }, `Indexing ${share.name}.`) }),
        h('button', { type: 'button', class: 'button index-all', text: 'Index all', 'aria-label': `Index all files of ${share.name}`, onclick: () => act({ action: 'index', id: share.id, all: 'true' }, `Indexing ${share.name}.`) }),
        h('button', { type: 'button', class: 'button edit', text: 'Edit', 'aria-label': `Edit ${share.name}`, onclick: () => shareDialog(share, accounts, refreshAndReopen) }),
        h('button', { type: 'button', class: 'button danger remove', text: 'Remove', 'aria-label': `Remove ${share.name}`, onclick: () => {
          if (window.confirm(`Remove the share ${share.name}? Its files stay on the disk.`)) act({ action: 'delete', id: share.id }, `Removed ${share.name}.`);
        } }))))));
    if (!data.items.length) {
      fill(table, h('tr', null, h('td', { colspan: 6, class: 'empty', text: first ? 'Choose the folder that holds your music: press "Add a share".' : 'No share yet.' })));
    }
  };

  const refresh = async () => {
    data = await get('admin/shares', {}, signal);
    render();
    clearTimeout(timer);
    // Quick while indexing, so the numbers move; slow otherwise.
    timer = setTimeout(() => refresh().catch(() => {}), data.indexing.current || data.indexing.queued.length ? 500 : 5000);
  };
  // After a stale save: the fresh record in the dialog again.
  const refreshAndReopen = async (id) => {
    await refresh();
    const share = id && data.items.find((item) => item.id === id);
    if (share) {
      shareDialog(share, accounts, refreshAndReopen);
      const line = document.querySelector('dialog .form-error');
      if (line) showFormError(line, { code: 'stale' });
    }
  };
  signal.addEventListener('abort', () => clearTimeout(timer));
  const [users] = await Promise.all([get('admin/users', {}, signal), refresh()]);
  accounts = users;
  fill(main, ...heading(first ? 'Welcome: choose your music' : 'Shares',
    first ? 'Add the folder that holds your music. It is open to every account until you change its rules; the library fills while it is indexed.'
      : 'The folders this server publishes, who may use them, and their indexing.'),
  h('div', { class: 'actions' }, h('button', { type: 'button', class: 'button primary add-share', text: 'Add a share', onclick: () => shareDialog(null, accounts, refreshAndReopen) })),
  status, progress,
  h('table', { class: 'data shares' },
    h('thead', null, h('tr', null, ['Share', 'Files', 'Library', 'Folders and size', 'Last indexed', 'Actions'].map((text, i) => h('th', { text, class: i === 3 || i === 4 ? 'optional' : null })))),
    table));
});

// ---- sites ---------------------------------------------------------------------------------------

// Who may use each site, as the window's Security tab sets it.
route('admin-sites', /^admin\/sites$/, async ({ main, signal }) => {
  title('Sites');
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const list = h('div', { class: 'sites' });
  const [accounts, data] = await Promise.all([get('admin/users', {}, signal), get('admin/sites', {}, signal)]);
  const render = (sites) => fill(list, ...sites.map((site) => {
    const error = errorLine();
    const rules = rulesEditor(site.rules, accounts);
    const form = h('form', { class: 'admin-form site', dataset: { site: site.name } },
      h('fieldset', null, h('legend', { text: `${site.name} (${site.path || '/'})` }), rules,
        h('p', { class: 'help', text: 'One deny rule that applies wins over every allow rule. Without any rule nobody may log on.' })),
      error,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'button primary', text: 'Save' })));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      try {
        await post('admin/sites', { action: 'update', site: site.name, revision: site.revision, rules: rules.value() });
        status.textContent = `Saved the rules of ${site.name}.`;
        render((await get('admin/sites', {}, signal)).sites);
      } catch (failure) {
        showFormError(error, failure);
        if (failure.code === 'stale') {
          render((await get('admin/sites', {}, signal)).sites);
          const line = list.querySelector(`form[data-site="${CSS.escape(site.name)}"] .form-error`);
          if (line) showFormError(line, failure);
        }
      }
    });
    return form;
  }));
  render(data.sites);
  fill(main, ...heading('Sites', 'Who may use each site of this server, and from which addresses.'), status, list);
});

// ---- users and groups --------------------------------------------------------------------------

function rolesText(account) {
  return [account.admin ? 'administrator' : null, account.browser ? 'browse only' : null,
    account.bypassLimits ? 'no limits' : null, account.disabled ? 'disabled' : null].filter(Boolean).join(', ') || '—';
}

function accountDialog(kind, record, accounts, done) {
  const adding = !record;
  const account = record || {
    name: '', disabled: false, admin: false, browser: false, bypassLimits: false, groups: [],
    quota: { enabled: false, megabytes: 1024, period: 'week' }, bandwidth: { enabled: false, kbps: 100 },
    bitRate: { enabled: false, kbps: 128 },
    sessions: { enabled: false, max: 1 }, sessionsPerAddress: { enabled: false, max: 1 },
  };
  const isUser = kind === 'user';
  const label = adding ? (isUser ? 'Add a user' : 'Add a group') : `${isUser ? 'User' : 'Group'} ${account.name}`;
  openDialog(label, (close) => {
    const error = errorLine();
    const period = h('select', { name: 'quotaPeriod', 'aria-label': 'Quota period' },
      ['day', 'week', 'month'].map((p) => h('option', { value: p, text: `per ${p}` })));
    period.value = account.quota.period || 'week';
    const groupBoxes = isUser ? accounts.groups.map((group) => {
      const box = h('input', { type: 'checkbox', value: group.id, checked: account.groups.includes(group.id), id: `field-${++fieldCount}`, class: 'group-box' });
      return h('div', { class: 'check' }, box, h('label', { for: box.id, text: group.name }));
    }) : [];
    const form = h('form', { class: 'admin-form', novalidate: true, autocomplete: 'off' },
      field('Name', input('name', account.name, { required: true, autocomplete: 'off', spellcheck: 'false' })),
      isUser ? field(adding ? 'Password' : 'New password', input('password', '', { type: 'password', autocomplete: 'new-password' }),
        adding ? null : 'Leave empty to keep the password.') : null,
      h('fieldset', null, h('legend', { text: 'Roles' }),
        checkbox('Disabled (cannot log on)', 'disabled', account.disabled),
        checkbox('Administrator', 'admin', account.admin),
        checkbox('Browse only (no playing or downloads)', 'browser', account.browser),
        checkbox('Not bound by the server\'s limits', 'bypassLimits', account.bypassLimits)),
      isUser && groupBoxes.length ? h('fieldset', null, h('legend', { text: 'Groups' }), groupBoxes) : null,
      h('fieldset', null, h('legend', { text: 'Limits' }),
        limit('Download quota', 'quotaEnabled', account.quota.enabled, 'quotaMegabytes', account.quota.megabytes, 'MB', period),
        limit('Bandwidth', 'bandwidthEnabled', account.bandwidth.enabled, 'bandwidthKbps', account.bandwidth.kbps, 'KB/s'),
        limit('Streaming bit rate', 'bitRateEnabled', (account.bitRate || {}).enabled, 'bitRateKbps', (account.bitRate || { kbps: 128 }).kbps, 'kbit/s at most'),
        limit('Sessions', 'sessionsEnabled', account.sessions.enabled, 'sessions', account.sessions.max, 'at once'),
        limit('Sessions per address', 'sessionsPerAddressEnabled', account.sessionsPerAddress.enabled, 'sessionsPerAddress', account.sessionsPerAddress.max, 'at once')),
      error,
      h('div', { class: 'actions' },
        h('button', { type: 'submit', class: 'button primary', text: adding ? 'Add' : 'Save' }),
        h('button', { type: 'button', class: 'button', text: 'Cancel', onclick: close })));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const fields = formFields(form);
      for (const key of Object.keys(fields)) if (key.startsWith('field-') || key === '') delete fields[key];
      if (isUser) fields.groups = groupBoxes.map((row) => row.querySelector('input')).filter((box) => box.checked).map((box) => box.value).join(',');
      if (isUser && !adding && !fields.password) delete fields.password;
      const action = (adding ? 'add' : 'update') + (isUser ? '' : 'Group');
      try {
        await post('admin/users', adding ? { action, ...fields } : { action, id: account.id, revision: account.revision, ...fields });
        close();
        done();
      } catch (failure) {
        showFormError(error, failure);
        if (failure.code === 'stale') {
          close();
          done({ kind, id: account.id });
        }
      }
    });
    return form;
  });
}

route('admin-users', /^admin\/users$/, async ({ main, signal }) => {
  title('Users');
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const userRows = h('tbody');
  const groupRows = h('tbody');
  let data = null;

  const remove = async (fields, name) => {
    if (!window.confirm(`Delete ${name}?`)) return;
    try {
      await post('admin/users', fields);
      status.textContent = `Deleted ${name}.`;
    } catch (error) {
      status.textContent = error.message;
    }
    refresh().catch(() => {});
  };
  const reopen = async (stale) => {
    await refresh();
    if (!stale) return;
    const list = stale.kind === 'user' ? data.users : data.groups;
    const record = list.find((item) => item.id === stale.id);
    if (!record) return;
    accountDialog(stale.kind, record, data, reopen);
    const line = document.querySelector('dialog .form-error');
    if (line) showFormError(line, { code: 'stale' });
  };

  const refresh = async () => {
    data = await get('admin/users', {}, signal);
    const groupName = new Map(data.groups.map((group) => [group.id, group.name]));
    fill(userRows, ...data.users.map((user) => h('tr', { dataset: { user: user.name } },
      h('td', null, h('strong', { text: user.name }),
        h('div', { class: 'help', text: user.groups.map((id) => groupName.get(id)).filter(Boolean).join(', ') })),
      h('td', { class: 'roles', text: rolesText(user) }),
      h('td', { class: 'optional', text: `${formatBytes(user.downloads.today.bytes)} · ${formatBytes(user.downloads.month.bytes)} · ${formatBytes(user.downloads.total.bytes)}` }),
      h('td', { class: 'optional', text: user.lastLogin ? `${formatTime(user.lastLogin)} (${user.lastAddress})` : 'never' }),
      h('td', { class: 'actions-cell' }, h('div', { class: 'row-buttons' },
        h('button', { type: 'button', class: 'button edit', text: 'Edit', 'aria-label': `Edit ${user.name}`, onclick: () => accountDialog('user', user, data, reopen) }),
        h('button', { type: 'button', class: 'button danger remove', text: 'Delete', 'aria-label': `Delete ${user.name}`, onclick: () => remove({ action: 'delete', id: user.id }, user.name) }))))));
    fill(groupRows, ...data.groups.map((group) => h('tr', { dataset: { group: group.name } },
      h('td', null, h('strong', { text: group.name })),
      h('td', { class: 'roles', text: rolesText(group) }),
      h('td', { text: plural(group.members.length, 'member', 'members') }),
      h('td', { class: 'actions-cell' }, h('div', { class: 'row-buttons' },
        h('button', { type: 'button', class: 'button edit', text: 'Edit', 'aria-label': `Edit group ${group.name}`, onclick: () => accountDialog('group', group, data, reopen) }),
        h('button', { type: 'button', class: 'button danger remove', text: 'Delete', 'aria-label': `Delete group ${group.name}`, onclick: () => remove({ action: 'deleteGroup', id: group.id }, group.name) }))))));
    if (!data.groups.length) fill(groupRows, h('tr', null, h('td', { colspan: 4, class: 'empty', text: 'No group yet.' })));
  };
  await refresh();
  fill(main, ...heading('Users and groups', 'Accounts, their roles and limits, and what they downloaded.'),
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'button primary add-user', text: 'Add a user', onclick: () => accountDialog('user', null, data, reopen) }),
      h('button', { type: 'button', class: 'button add-group', text: 'Add a group', onclick: () => accountDialog('group', null, data, reopen) })),
    status,
    h('table', { class: 'data users' },
      h('thead', null, h('tr', null, ['User', 'Roles', 'Downloads today · month · total', 'Last log-on', 'Actions'].map((text, i) => h('th', { text, class: i === 2 || i === 3 ? 'optional' : null })))),
      userRows),
    h('h2', { text: 'Groups' }),
    h('table', { class: 'data groups' },
      h('thead', null, h('tr', null, ['Group', 'Roles', 'Members', 'Actions'].map((text) => h('th', { text })))),
      groupRows));
});

// ---- server settings ---------------------------------------------------------------------------

route('admin-settings', /^admin\/settings$/, async ({ main, signal }) => {
  title('Settings');
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  let data = await get('admin/settings', {}, signal);
  const form = h('form', { class: 'admin-form settings-form', novalidate: true, autocomplete: 'off' });
  const error = errorLine();
  const restartBox = h('div', { class: 'progress-panel restart-panel' });

  const render = () => {
    fill(form, ...data.items.map((item) => {
      const note = item.atStart ? 'Acts when the server starts again.' : null;
      if (item.kind === 'flag') {
        const box = checkbox(item.label, item.key, item.value === 'true');
        return note ? h('div', null, box, h('p', { class: 'help', text: note })) : box;
      }
      if (item.kind === 'secret') {
        return field(item.label, input(item.key, '', { type: 'password', autocomplete: 'new-password', placeholder: item.set ? 'set (leave empty to keep)' : 'none' }), note);
      }
      return field(item.label, input(item.key, item.value, item.kind === 'number' ? { type: 'number', inputmode: 'numeric' } : { spellcheck: 'false' }), note);
    }), error, h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'button primary', text: 'Save' })));
    fill(restartBox,
      h('p', { text: data.restartDue ? 'Some saved settings act only after a restart.' : 'The server runs with these settings.' }),
      h('button', { type: 'button', class: `button${data.restartDue ? ' primary' : ''} restart`, text: 'Restart the server', onclick: restart }));
  };

  const restart = async () => {
    let answer;
    try {
      answer = await post('admin/settings', { action: 'restart' });
    } catch (failure) {
      status.textContent = failure.message;
      return;
    }
    status.textContent = 'Restarting…';
    const sameHost = location.hostname;
    const address = answer.address && answer.address !== '0.0.0.0' ? answer.address : sameHost;
    const origin = `${answer.tls ? 'https' : 'http'}://${address}:${answer.port}`;
    if (origin !== location.origin) {
      // Another address: the page cannot ask it from here; it goes there once the server is up.
      setTimeout(() => location.assign(`${origin}${location.pathname}#/admin/settings`), 1500);
      return;
    }
    // The same address: wait until it answers; a session that ended meets the log-on page.
    for (let i = 0; i < 60; i++) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      try {
        data = await get('admin/settings');
        if (data.restarting) continue;
        render();
        status.textContent = 'The server restarted.';
        return;
      } catch { /* not up yet */ }
    }
    status.textContent = 'The server does not answer; look at its log.';
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.hidden = true;
    try {
      data = await post('admin/settings', { action: 'save', revision: data.revision, ...formFields(form) });
      render();
      status.textContent = data.restartDue ? 'Saved. Restart the server for all of it to act.' : 'Saved.';
    } catch (failure) {
      if (failure.code === 'stale') {
        data = await get('admin/settings');
        render();
      }
      showFormError(error, failure);
    }
  });
  render();
  fill(main, ...heading('Settings', 'How the server listens, its sessions and log-on limits, what it indexes, and what devices on the network see.'), status, restartBox, form);
});

// ---- the server log ----------------------------------------------------------------------------

route('admin-log', /^admin\/log$/, async ({ main, signal }) => {
  title('Log');
  const list = h('tbody');
  const level = h('select', { 'aria-label': 'Level', id: 'log-level' },
    h('option', { value: '', text: 'Everything' }), h('option', { value: 'info', text: 'Info and warnings' }),
    h('option', { value: 'warning', text: 'Warnings only' }));
  level.value = 'info';
  const text = h('input', { type: 'search', id: 'log-filter', placeholder: 'Filter', 'aria-label': 'Show lines holding' });
  let timer = null;
  const refresh = async () => {
    const data = await get('admin/log', { level: level.value, q: text.value.trim(), limit: 200 }, signal);
    fill(list, ...data.items.map((line) => h('tr', { class: `log-${line.level}` },
      h('td', { class: 'log-time', text: line.time }), h('td', { class: 'log-level', text: line.level }),
      h('td', { class: 'optional', text: line.category }), h('td', { class: 'log-message', text: line.message }))));
    if (!data.items.length) fill(list, h('tr', null, h('td', { colspan: 4, class: 'empty', text: 'No line matches.' })));
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(() => refresh().catch(() => {}), 250);
  };
  level.addEventListener('change', later);
  text.addEventListener('input', later);
  await refresh();
  const ticker = setInterval(() => refresh().catch(() => {}), 5000);
  signal.addEventListener('abort', () => {
    clearInterval(ticker);
    clearTimeout(timer);
  });
  fill(main, ...heading('Server log', 'The latest lines, newest first; refreshed every few seconds.'),
    h('div', { class: 'actions log-filters' }, level, text),
    h('table', { class: 'data log' }, h('thead', null, h('tr', null, ['Time', 'Level', 'Category', 'Message'].map((t, i) => h('th', { text: t, class: i === 2 ? 'optional' : null })))), list));
});

// ---- statistics --------------------------------------------------------------------------------

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attributes, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attributes || {})) el.setAttribute(key, String(value));
  for (const child of children) if (child) el.append(child);
  return el;
}

// A bar chart of bytes per period, stacked by user, drawn by the page itself.
function barChart(label, periods, users, shortLabel) {
  // As wide as the page shows it, so that the labels keep their size on a phone.
  const room = document.querySelector('main')?.clientWidth || 720;
  const width = Math.round(Math.min(720, Math.max(300, room - 32)));
  const height = 220;
  const left = 56;
  const bottom = 28;
  const totals = periods.map((_, i) => users.reduce((sum, user) => sum + user.series[i].bytes, 0));
  const max = Math.max(1, ...totals);
  const slot = (width - left - 8) / periods.length;
  const scale = (value) => (value / max) * (height - bottom - 12);
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': label, class: 'chart' });
  chart.append(svg('title', null, document.createTextNode(label)));
  for (const fraction of [0, 0.5, 1]) {
    const y = height - bottom - scale(max * fraction);
    chart.append(svg('line', { x1: left, x2: width - 4, y1: y, y2: y, class: 'grid' }),
      svg('text', { x: left - 6, y: y + 4, class: 'axis', 'text-anchor': 'end' }, document.createTextNode(formatBytes(max * fraction))));
  }
  periods.forEach((period, i) => {
    let y = height - bottom;
    users.forEach((user, u) => {
      const value = user.series[i].bytes;
      if (!value) return;
      const h2 = Math.max(1, scale(value));
      y -= h2;
      const bar = svg('rect', { x: left + i * slot + 2, y, width: Math.max(1, slot - 4), height: h2, class: `bar bar-${u % 6}` });
      bar.append(svg('title', null, document.createTextNode(`${user.name}, ${period}: ${formatBytes(value)}, ${plural(user.series[i].files, 'file', 'files')}`)));
      chart.append(bar);
    });
    if (periods.length <= 12 || i % 5 === 0 || i === periods.length - 1) {
      chart.append(svg('text', { x: left + i * slot + slot / 2, y: height - 10, class: 'axis', 'text-anchor': 'middle' },
        document.createTextNode(shortLabel(period))));
    }
  });
  return chart;
}

route('admin-statistics', /^admin\/statistics$/, async ({ main, signal }) => {
  title('Statistics');
  const data = await get('admin/statistics', {}, signal);
  const active = data.users.filter((user) => user.totals.months.files > 0);
  const shown = active.length ? active : data.users.slice(0, 1);
  const days = shown.length ? shown[0].days.map((d) => d.period) : [];
  const months = shown.length ? shown[0].months.map((m) => m.period) : [];
  const legend = h('ul', { class: 'legend' }, shown.map((user, u) => h('li', null, h('span', { class: `swatch bar-${u % 6}`, 'aria-hidden': 'true' }), user.name)));
  fill(main, ...heading('Statistics', 'Downloads per user: each day of the last 30 days, and each month of the last year.'),
    legend,
    h('h2', { text: 'Last 30 days' }),
    barChart('Downloads per day, last 30 days', days, shown.map((user) => ({ name: user.name, series: user.days })), (p) => p.slice(8)),
    h('h2', { text: 'Last 12 months' }),
    barChart('Downloads per month, last 12 months', months, shown.map((user) => ({ name: user.name, series: user.months })), (p) => p.slice(5)),
    h('h2', { text: 'Totals' }),
    h('table', { class: 'data statistics' },
      h('thead', null, h('tr', null, ['User', 'Last 30 days', 'Last 12 months'].map((t) => h('th', { text: t })))),
      h('tbody', null, data.users.map((user) => h('tr', { dataset: { user: user.name } },
        h('td', { text: user.name }),
        h('td', { class: 'days-total', text: `${formatBytes(user.totals.days.bytes)} · ${plural(user.totals.days.files, 'file', 'files')}` }),
        h('td', { class: 'months-total', text: `${formatBytes(user.totals.months.bytes)} · ${plural(user.totals.months.files, 'file', 'files')}` }))))));
});

// ---- one's own account -------------------------------------------------------------------------

route('account', /^account$/, async ({ main, signal }) => {
  title('Password and sessions');
  const me = await get('me', {}, signal);
  const status = h('p', { class: 'sub', 'aria-live': 'polite' });
  const error = errorLine();
  const form = h('form', { class: 'admin-form password-form', novalidate: true },
    field('Current password', input('old', '', { type: 'password', autocomplete: 'current-password', required: true })),
    field('New password', input('password', '', { type: 'password', autocomplete: 'new-password', required: true, minlength: 8 }), 'At least 8 characters.'),
    field('New password again', input('again', '', { type: 'password', autocomplete: 'new-password', required: true })),
    error, h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'button primary', text: 'Change the password' })));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = formFields(form);
    if (fields.password !== fields.again) {
      showFormError(error, { message: 'The two new passwords differ.' });
      return;
    }
    try {
      await post('account', { action: 'password', old: fields.old, password: fields.password });
      form.reset();
      error.hidden = true;
      status.textContent = 'Your password is changed.';
    } catch (failure) {
      showFormError(error, failure);
    }
  });
  const rows = h('tbody', null, me.sessions.map((session) => h('tr', { dataset: { session: String(session.id) } },
    h('td', { text: session.address + (session.current ? ' (this one)' : '') }),
    h('td', { text: formatTime(session.created) }),
    h('td', { class: 'optional', text: session.userAgent }),
    h('td', null, session.current ? null : h('button', { type: 'button', class: 'button danger end-session', text: 'End', onclick: async (event) => {
      event.currentTarget.closest('tr').remove();
      try {
        await post('account', { action: 'endSession', id: session.id });
        status.textContent = 'The session is ended.';
      } catch (failure) {
        status.textContent = failure.message;
      }
    } })))));
  fill(main, ...heading('Password and sessions', me.user.name), status,
    h('h2', { text: 'Password' }), form,
    h('h2', { text: 'Your sessions' }),
    h('table', { class: 'data own-sessions' }, h('thead', null, h('tr', null, ['Address', 'Since', 'Browser', ''].map((t, i) => h('th', { text: t, class: i === 2 ? 'optional' : null })))), rows),
    ...(await appSecretsSection(status)));
});

// Music apps log on with an app password per device (the account password stays out of them);
// scripts with an API key. Each is shown once, when made.
async function appSecretsSection(status) {
  const { secrets } = await post('account', { action: 'appSecrets' });
  const shown = h('p', { class: 'new-secret', hidden: true, 'aria-live': 'polite' });
  const rows = h('tbody');
  const addRow = (secret) => rows.append(h('tr', { dataset: { secret: String(secret.id) } },
    h('td', { text: secret.name }),
    h('td', { text: secret.kind === 'apiKey' ? 'API key' : 'App password' }),
    h('td', { text: formatTime(secret.created) }),
    h('td', { class: 'optional', text: secret.lastUsed ? formatTime(secret.lastUsed) : 'Never' }),
    h('td', null, h('button', { type: 'button', class: 'button danger revoke-secret', text: 'Revoke', onclick: async (event) => {
      const row = event.currentTarget.closest('tr');
      try {
        await post('account', { action: 'revokeAppSecret', id: secret.id });
        row.remove();
        status.textContent = `"${secret.name}" is revoked: it logs on no more.`;
      } catch (failure) {
        status.textContent = failure.message;
      }
    } }))));
  secrets.forEach(addRow);
  const error = errorLine();
  const form = h('form', { class: 'admin-form app-secret-form', novalidate: true },
    field('Device or program', input('name', '', { required: true, maxlength: 64, placeholder: 'Phone' })),
    field('Kind', h('select', { name: 'kind' },
      h('option', { value: 'appPassword', text: 'App password (music apps)' }),
      h('option', { value: 'apiKey', text: 'API key (scripts)' }))),
    error, h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'button primary', text: 'Make it' })));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = formFields(form);
    try {
      const made = await post('account', { action: 'makeAppSecret', name: fields.name, kind: fields.kind });
      addRow(made.secret);
      form.reset();
      error.hidden = true;
      fill(shown, `${made.secret.kind === 'apiKey' ? 'API key' : 'App password'} for "${made.secret.name}": `,
        h('code', { class: 'secret-value', text: made.value }), ' Write it into the app now: it is not shown again.');
      shown.hidden = false;
    } catch (failure) {
      showFormError(error, failure);
    }
  });
  return [
    h('h2', { text: 'App passwords' }),
    h('p', { class: 'sub', text: `Music apps connect to ${location.origin}${BASE.replace(/\/$/, '')} with your user name and an app password made here.` }),
    form, shown,
    h('table', { class: 'data app-secrets' }, h('thead', null, h('tr', null, ['Name', 'Kind', 'Made', 'Last used', ''].map((t, i) => h('th', { text: t, class: i === 3 ? 'optional' : null })))), rows),
  ];
}
