// The query editor every query box uses: a highlight layer under the text
// area, a live parse that underlines the failing command, and completion of
// commands, options, fields and functions. The text area stays the form
// control; callers read and set its value as before.
(function () {
  'use strict';

  var TIME_OPTIONS = ['earliest', 'latest', '_index_earliest', '_index_latest'];
  var EXPR_OPS = ['==', '!=', '<=', '>=', '=', '<', '>', '+', '-', '*', '/', '%', '.'];
  var WORD_OPS = ['!=', '<=', '>=', '=', '<', '>'];
  var COMPARISONS = {'==': 1, '!=': 1, '<=': 1, '>=': 1, '=': 1, '<': 1, '>': 1};
  var AGG_COMMANDS = {stats: 1, eventstats: 1, streamstats: 1, timechart: 1, chart: 1};
  var FIELD_AFTER = {by: 1, over: 1, sortby: 1};
  var PARSE_WAIT_MS = 350;
  var MAX_ITEMS = 12;
  var EDGE = 8;

  // ---- vocabulary, one per page ----
  var vocab = emptyVocab();
  var vocabLoaded = false;
  var vocabPending = null;
  var editors = [];

  function emptyVocab() {
    return {commands: {}, keywords: {}, functions: {}, aggregations: {}, options: {}, percentile: null,
      commandList: [], functionList: [], aggregationList: []};
  }
  function setOf(list) {
    var s = {};
    (list || []).forEach(function (w) { s[String(w).toLowerCase()] = true; });
    return s;
  }
  function sortedList(list) { return (list || []).map(String).slice().sort(); }
  function fillVocab(body) {
    var v = emptyVocab();
    v.commands = setOf(body.commands);
    v.keywords = setOf(body.keywords);
    v.functions = setOf(body.functions);
    v.aggregations = setOf(body.aggregations);
    var opts = body.options || {};
    Object.keys(opts).forEach(function (k) { v.options[k.toLowerCase()] = (opts[k] || []).map(String); });
    try { v.percentile = body.percentiles ? new RegExp(body.percentiles) : null; } catch (e) { v.percentile = null; }
    v.commandList = sortedList(body.commands);
    v.functionList = sortedList(body.functions);
    v.aggregationList = sortedList(body.aggregations);
    return v;
  }
  function shell() { return window.Orvanel; }
  // Requests wait one tick so that the shell, loaded after this file, is set up.
  function request(path, options) {
    return new Promise(function (resolve) { setTimeout(resolve, 0); }).then(function () {
      var o = shell();
      if (!o || !o.api) throw new Error('the interface is not ready');
      return o.api(path, options);
    });
  }
  function loadVocab() {
    if (vocabLoaded) return Promise.resolve(vocab);
    if (vocabPending) return vocabPending;
    vocabPending = request('/api/spl/vocabulary', {noRedirect: true}).then(function (a) {
      vocabPending = null;
      if (!a.ok || !a.body || !Array.isArray(a.body.commands)) return vocab;
      vocab = fillVocab(a.body);
      vocabLoaded = true;
      liveEditors().forEach(function (ed) { ed.repaint(); });
      return vocab;
    }, function () {
      vocabPending = null;
      return vocab;
    });
    return vocabPending;
  }
  function liveEditors() {
    editors = editors.filter(function (ed) { return document.contains(ed.textarea); });
    return editors;
  }

  // ---- scanner ----
  function isBlank(c) { return c === ' ' || c === '\t' || c === '\n' || c === '\r'; }
  function isDigit(c) { return c >= '0' && c <= '9'; }
  function isIdentStart(c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c === '_' || c.charCodeAt(0) >= 0x80;
  }
  function isIdentChar(c) { return isIdentStart(c) || isDigit(c); }
  function isWordChar(text, i) {
    var c = text[i];
    if (isBlank(c)) return false;
    if ('|()[],"=<>`'.indexOf(c) >= 0) return false;
    if (c === '!' && text[i + 1] === '=') return false;
    return true;
  }
  function opAt(text, i, table) {
    for (var k = 0; k < table.length; k++) {
      if (text.substr(i, table[k].length) === table[k]) return table[k];
    }
    return null;
  }
  function newStage(start, depth, commandStage) {
    return {start: start, end: start, depth: depth, command: '', commandPos: commandStage,
      commandStage: commandStage, searchFirst: !commandStage, mode: 'search', words: 0, tokens: []};
  }
  function isSearchStage(st) { return st.command === '' || st.command === 'search'; }

  // Tokens with their stages: one stage per command, nested stages for
  // brackets. Character indexes are those of the text area (UTF-16 units).
  function scan(text) {
    text = String(text || '');
    var tokens = [], stages = [], stack = [];
    var cur = newStage(0, 0, false);
    stages.push(cur);
    var i = 0, n = text.length;
    // A pipe closes its stage without becoming part of it.
    function push(kind, start, end) {
      var t = {kind: kind, text: text.slice(start, end), start: start, end: end, cls: '', stage: cur};
      tokens.push(t);
      if (kind !== 'pipe') {
        cur.tokens.push(t);
        cur.end = end;
      }
      return t;
    }
    while (i < n) {
      var c = text[i], j = i + 1;
      if (isBlank(c)) {
        while (j < n && isBlank(text[j])) j++;
        push('blank', i, j);
      } else if (c === '|') {
        push('pipe', i, j);
        cur = newStage(j, cur.depth, true);
        stages.push(cur);
      } else if (c === '[') {
        push('lbracket', i, j);
        stack.push(cur);
        cur = newStage(j, cur.depth + 1, cur.command === 'appendpipe');
        stages.push(cur);
      } else if (c === ']') {
        if (stack.length) {
          cur = stack.pop();
          push('rbracket', i, j);
        } else push('rbracket', i, j);
      } else if (c === '"') {
        while (j < n && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
        j = Math.min(n, j + 1);
        push('string', i, j);
      } else if (c === '`') {
        while (j < n && text[j] !== '`') j++;
        j = Math.min(n, j + 1);
        push('macro', i, j);
      } else if (c === '(' || c === ')' || c === ',') {
        push(c === '(' ? 'lparen' : c === ')' ? 'rparen' : 'comma', i, j);
      } else if (cur.mode === 'eval') {
        var op;
        if (c === "'") {
          while (j < n && text[j] !== "'") j++;
          j = Math.min(n, j + 1);
          push('qfield', i, j);
        } else if (isDigit(c) || (c === '.' && isDigit(text[i + 1] || ''))) {
          while (j < n && (isDigit(text[j]) || text[j] === '.')) j++;
          if ((text[j] === 'e' || text[j] === 'E') && j + 1 < n) {
            var k = j + 1;
            if (text[k] === '+' || text[k] === '-') k++;
            if (k < n && isDigit(text[k])) {
              j = k;
              while (j < n && isDigit(text[j])) j++;
            }
          }
          push('num', i, j);
        } else if ((op = opAt(text, i, EXPR_OPS))) {
          push('op', i, i + op.length);
          j = i + op.length;
        } else if (isIdentStart(c)) {
          while (j < n && isIdentChar(text[j])) j++;
          word(push('word', i, j));
        } else push('op', i, j);
      } else {
        var wop = opAt(text, i, WORD_OPS);
        if (wop) {
          j = i + wop.length;
          push('op', i, j);
        } else if (isWordChar(text, i)) {
          while (j < n && isWordChar(text, j)) j++;
          word(push('word', i, j));
        } else push('op', i, j);
      }
      i = j;
    }
    // The stage taking its command as the word is read decides the mode of
    // the rest of the stage.
    function word(t) {
      var st = t.stage;
      st.words++;
      if (st.commandPos) {
        st.commandPos = false;
        st.command = t.text.toLowerCase();
        st.mode = st.command === 'eval' || st.command === 'where' ? 'eval' : 'search';
        t.role = 'command';
      } else if (st.searchFirst && st.words === 1 && t.text.toLowerCase() === 'search') {
        st.command = 'search';
        t.role = 'search';
      }
    }
    classify(tokens);
    return {tokens: tokens, stages: stages};
  }

  function nextSolid(tokens, k) {
    for (var m = k + 1; m < tokens.length; m++) if (tokens[m].kind !== 'blank') return tokens[m];
    return null;
  }
  var PLAIN_CLASSES = {num: 'k-num', string: 'k-str', macro: 'k-macro', pipe: 'k-pipe', lbracket: 'k-sub',
    rbracket: 'k-sub', qfield: 'k-field'};
  function classify(tokens) {
    tokens.forEach(function (t, k) {
      if (t.kind !== 'word') { t.cls = PLAIN_CLASSES[t.kind] || ''; return; }
      t.cls = wordClass(t, tokens, k);
    });
  }
  function wordClass(t, tokens, k) {
    var st = t.stage, lower = t.text.toLowerCase();
    if (t.role === 'command') return vocab.commands[lower] ? 'k-cmd' : '';
    if (t.role === 'search') return 'k-cmd';
    var after = nextSolid(tokens, k);
    if (after && after.kind === 'op' && COMPARISONS[after.text]) {
      if (after.text !== '=' || st.mode === 'eval') return 'k-field';
      if (isSearchStage(st)) return TIME_OPTIONS.indexOf(lower) >= 0 ? 'k-opt' : 'k-field';
      return (vocab.options[st.command] || []).indexOf(lower) >= 0 ? 'k-opt' : 'k-field';
    }
    var direct = tokens[k + 1];
    if (direct && direct.kind === 'lparen' &&
        (vocab.functions[lower] || vocab.aggregations[lower] || (vocab.percentile && vocab.percentile.test(lower)))) {
      return 'k-fn';
    }
    if (vocab.keywords[lower]) {
      if ((lower === 'and' || lower === 'or' || lower === 'not') && st.mode !== 'eval' && t.text !== t.text.toUpperCase()) {
        return '';
      }
      return 'k-kw';
    }
    if (/^-?\d+(\.\d+)?$/.test(t.text)) return 'k-num';
    return '';
  }

  // The innermost stage holding a character index.
  function stageAt(stages, index) {
    var best = null;
    stages.forEach(function (st) {
      if (index >= st.start && index <= st.end && (!best || st.depth >= best.depth)) best = st;
    });
    return best;
  }

  // A byte offset of the UTF-8 text as the character index of the text area.
  function charIndex(text, bytePos) {
    var bytes = 0, i = 0;
    while (i < text.length && bytes < bytePos) {
      var code = text.charCodeAt(i);
      if (code < 0x80) { bytes += 1; i++; } else if (code < 0x800) { bytes += 2; i++; } else if (code >= 0xd800 && code <= 0xdbff &&
          i + 1 < text.length && text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
        bytes += 4;
        i += 2;
      } else { bytes += 3; i++; }
    }
    return i;
  }

  // ---- the shared completion list ----
  var list = null, listOwner = null, listSeq = 0;
  function listBox() {
    if (list) return list;
    list = document.createElement('ul');
    list.id = 'spl-complete';
    list.className = 'spl-complete';
    list.setAttribute('role', 'listbox');
    list.hidden = true;
    list.addEventListener('mousedown', function (ev) {
      var item = ev.target.closest('.spl-item');
      ev.preventDefault();
      if (item && listOwner) listOwner.accept(Number(item.getAttribute('data-index')));
    });
    document.body.appendChild(list);
    document.addEventListener('mousedown', function (ev) {
      if (!listOwner || list.contains(ev.target) || ev.target === listOwner.textarea) return;
      listOwner.close();
    });
    window.addEventListener('resize', function () {
      liveEditors().forEach(function (ed) { ed.layout(); });
      if (listOwner) listOwner.place();
    });
    return list;
  }

  // ---- fields of the query's scope, kept per scope ----
  var scopeCache = {};
  function scopeKey(text, tokens) {
    var o = shell();
    var pipe = o && o.findFirstPipe ? o.findFirstPipe(text) : -1;
    var limit = pipe < 0 ? text.length : pipe;
    var params = new URLSearchParams();
    for (var k = 0; k < tokens.length && tokens[k].end <= limit; k++) {
      var t = tokens[k];
      if (t.kind !== 'word' || t.stage.depth !== 0) continue;
      var name = t.text.toLowerCase();
      if (name !== 'index' && name !== 'sourcetype') continue;
      var eq = nextSolid(tokens, k);
      if (!eq || eq.text !== '=' || eq.kind !== 'op') continue;
      var val = nextSolid(tokens, tokens.indexOf(eq));
      if (!val || val.end > limit) continue;
      if (val.kind === 'string') params.append(name, unquote(val.text));
      else if (val.kind === 'word') params.append(name, val.text);
    }
    params.append('earliest', '-24h');
    params.append('latest', 'now');
    return params.toString();
  }
  function unquote(s) {
    var inner = s.replace(/^"/, '').replace(/"$/, '');
    return inner.replace(/\\(["\\])/g, '$1');
  }
  function scopeFields(key, onArrive) {
    var entry = scopeCache[key];
    if (entry && (entry.names || entry.loading)) return entry.names || [];
    if (entry && entry.failed && Date.now() - entry.failed < 30000) return [];
    entry = scopeCache[key] = {names: null, loading: true};
    request('/api/fields?' + key).then(function (a) {
      entry.loading = false;
      if (!a.ok || !a.body || !Array.isArray(a.body.fields)) { entry.failed = Date.now(); return; }
      entry.names = a.body.fields.map(function (f) { return typeof f === 'string' ? f : f && f.name; })
        .filter(function (f) { return typeof f === 'string' && f; });
      onArrive(key);
    }, function () { entry.loading = false; entry.failed = Date.now(); });
    return [];
  }

  // ---- one editor ----
  var valueProp = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  var METRICS = ['fontFamily', 'fontSize', 'fontWeight', 'fontStyle', 'fontVariant', 'lineHeight', 'letterSpacing',
    'wordSpacing', 'textIndent', 'tabSize', 'textTransform', 'paddingTop', 'paddingRight', 'paddingBottom',
    'paddingLeft', 'borderTopWidth', 'borderRightWidth', 'borderBottomWidth', 'borderLeftWidth', 'borderTopStyle',
    'borderRightStyle', 'borderBottomStyle', 'borderLeftStyle', 'borderTopLeftRadius', 'borderTopRightRadius',
    'borderBottomLeftRadius', 'borderBottomRightRadius', 'whiteSpace', 'overflowWrap', 'wordBreak', 'direction'];
  var editorCount = 0;

  function Editor(ta, options) {
    var self = this;
    this.textarea = ta;
    this.options = options || {};
    this.error = null;          // {pos: index or -1, message}
    this.parseSeq = 0;
    this.timer = null;
    this.last = {tokens: [], stages: []};
    this.comp = null;           // {items, chosen, start, caret, forced}
    this.suppress = false;
    this.ownTitle = ta.getAttribute('title');
    this.id = ++editorCount;

    this.element = document.createElement('div');
    this.element.className = 'spl-editor';
    this.box = document.createElement('div');
    this.box.className = 'spl-box';
    this.layer = document.createElement('pre');
    this.layer.className = 'spl-hl';
    this.layer.setAttribute('aria-hidden', 'true');
    if (ta.parentNode) ta.parentNode.insertBefore(this.element, ta);
    this.box.appendChild(this.layer);
    this.box.appendChild(ta);
    this.element.appendChild(this.box);
    ta.classList.add('spl-input');
    ta.spellcheck = false;
    if (this.options.note) this.note = this.options.note;
    else {
      this.note = document.createElement('div');
      this.note.className = 'spl-note';
      this.element.appendChild(this.note);
    }
    this.note.hidden = true;
    ta.setAttribute('role', 'combobox');
    ta.setAttribute('aria-autocomplete', 'list');
    ta.setAttribute('aria-haspopup', 'listbox');
    ta.setAttribute('aria-expanded', 'false');
    ta.setAttribute('aria-controls', 'spl-complete');

    // A value set by code repaints like typing does.
    Object.defineProperty(ta, 'value', {
      configurable: true,
      get: function () { return valueProp.get.call(ta); },
      set: function (v) { valueProp.set.call(ta, v); self.changed(false); }
    });
    ta.addEventListener('input', function () { self.changed(!self.suppress); });
    ta.addEventListener('scroll', function () { self.syncScroll(); });
    ta.addEventListener('keydown', function (ev) { self.keydown(ev); });
    ta.addEventListener('blur', function () { self.close(); });
    ta.addEventListener('click', function () { if (self.comp) self.complete(false, true); });
    if (window.ResizeObserver) new ResizeObserver(function () { self.layout(); }).observe(ta);

    listBox();
    this.layout();
    this.repaint();
    loadVocab();
    if (this.raw().trim() !== '') this.scheduleParse(0);
  }
  Editor.prototype.raw = function () { return valueProp.get.call(this.textarea); };

  Editor.prototype.layout = function () {
    var ta = this.textarea, cs = getComputedStyle(ta), ls = this.layer.style;
    METRICS.forEach(function (p) { ls[p] = cs[p]; });
    ls.borderColor = 'transparent';
    var scrollbar = ta.offsetWidth - ta.clientWidth - parseFloat(cs.borderLeftWidth) - parseFloat(cs.borderRightWidth);
    ls.width = Math.max(0, ta.offsetWidth - Math.max(0, scrollbar)) + 'px';
    ls.height = ta.offsetHeight + 'px';
    ls.top = ta.offsetTop + 'px';
    ls.left = ta.offsetLeft + 'px';
    this.syncScroll();
  };
  Editor.prototype.syncScroll = function () {
    this.layer.scrollTop = this.textarea.scrollTop;
    this.layer.scrollLeft = this.textarea.scrollLeft;
  };

  Editor.prototype.changed = function (typed) {
    if (!vocabLoaded) loadVocab();
    this.repaint();
    this.scheduleParse(PARSE_WAIT_MS);
    if (typed) this.complete(false, false);
    else if (!this.suppress) this.close();
  };

  // Paints the layer; a caret index paints the marker the list is placed by.
  Editor.prototype.repaint = function (caret) {
    var text = this.raw();
    var scanned = scan(text);
    this.last = scanned;
    var layer = this.layer;
    while (layer.firstChild) layer.removeChild(layer.firstChild);
    // The failing stage from its first to its last solid token, nested
    // stages inside it included.
    var errFrom = -1, errTo = -1;
    if (this.error && this.error.pos >= 0) {
      var errStage = stageAt(scanned.stages, this.error.pos);
      var solid = errStage ? errStage.tokens.filter(function (t) { return t.kind !== 'blank'; }) : [];
      if (solid.length) {
        errFrom = solid[0].start;
        errTo = solid[solid.length - 1].end;
      }
    }
    var target = layer, errEl = null, self = this;
    function addText(parent, s, cls) {
      if (!s) return;
      if (cls) {
        var span = document.createElement('span');
        span.className = cls;
        span.textContent = s;
        parent.appendChild(span);
      } else parent.appendChild(document.createTextNode(s));
    }
    function marker(parent) {
      var m = document.createElement('span');
      m.className = 'spl-caret';
      parent.appendChild(m);
      self.marker = m;
    }
    this.marker = null;
    scanned.tokens.forEach(function (t) {
      if (errFrom >= 0 && !errEl && t.start >= errFrom) {
        errEl = document.createElement('span');
        errEl.className = 'k-err';
        errEl.title = self.error.message;
        layer.appendChild(errEl);
        target = errEl;
      }
      if (errEl && t.start >= errTo) target = layer;
      if (caret !== undefined && caret >= t.start && caret < t.end) {
        addText(target, t.text.slice(0, caret - t.start), t.cls);
        marker(target);
        addText(target, t.text.slice(caret - t.start), t.cls);
      } else addText(target, t.text, t.cls);
    });
    if (caret !== undefined && !this.marker) marker(layer);
    layer.appendChild(document.createTextNode('\u200b'));
    this.syncScroll();
  };

  // ---- live parse ----
  Editor.prototype.scheduleParse = function (wait) {
    var self = this;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.options.parse === false) return;
    var text = this.raw();
    if (text.trim() === '') {
      this.parseSeq++;
      this.setError(null);
      return;
    }
    this.timer = setTimeout(function () { self.timer = null; self.parse(); }, wait);
  };
  Editor.prototype.parse = function () {
    var self = this, text = this.raw(), seq = ++this.parseSeq;
    request('/api/parse', {body: {query: text}}).then(function (a) {
      if (seq !== self.parseSeq || text !== self.raw()) return;
      if (a.ok) { self.setError(null); return; }
      var body = a.body || {};
      if (body.kind !== 'parse' && body.kind !== 'macro') { self.setError(null); return; }
      var message = typeof body.error === 'string' && body.error ? body.error.split('\n')[0] : 'does not parse';
      var pos = -1;
      if (body.kind === 'parse' && typeof body.pos === 'number' && body.pos >= 0 && text.indexOf('`') < 0) {
        pos = charIndex(text, body.pos);
      }
      self.setError({pos: pos, message: message});
    }, function () { /* a failed request changes nothing */ });
  };
  Editor.prototype.setError = function (err) {
    this.error = err;
    this.note.textContent = err ? err.message : '';
    this.note.hidden = !err;
    if (err) this.textarea.setAttribute('title', err.message);
    else if (this.ownTitle !== null) this.textarea.setAttribute('title', this.ownTitle);
    else this.textarea.removeAttribute('title');
    this.repaint();
  };

  // ---- completion ----
  Editor.prototype.context = function () {
    var ta = this.textarea;
    if (ta.selectionStart !== ta.selectionEnd) return null;
    var caret = ta.selectionStart, scanned = this.last;
    var tokens = scanned.tokens, wordTok = null;
    for (var k = 0; k < tokens.length; k++) {
      var t = tokens[k];
      if (t.start < caret && caret < t.end && t.kind !== 'blank') return null;
      if (t.end === caret && t.start < caret) {
        if (t.kind === 'word') wordTok = t;
        else if (t.kind === 'string' || t.kind === 'macro' || t.kind === 'qfield' || t.kind === 'num') return null;
      }
    }
    var start = wordTok ? wordTok.start : caret;
    var stage = wordTok ? wordTok.stage : stageAt(scanned.stages, caret);
    if (!stage) return null;
    var before = stage.tokens.filter(function (t) { return t.kind !== 'blank' && t.end <= start; });
    var prev = before[before.length - 1];
    var ctx = {caret: caret, start: start, typed: wordTok ? this.raw().slice(wordTok.start, caret) : '', stage: stage,
      where: 'args', afterBy: false};
    if (!before.length && stage.commandStage) ctx.where = 'command';
    else if (prev && prev.kind === 'op' && prev.text === '=' && stage.mode !== 'eval') ctx.where = 'value';
    else if (prev && prev.kind === 'word' && prev.text.toLowerCase() === 'as') ctx.where = 'value';
    ctx.afterBy = before.some(function (t) { return t.kind === 'word' && FIELD_AFTER[t.text.toLowerCase()]; });
    return ctx;
  };
  Editor.prototype.fieldNames = function () {
    var names = [], seen = {}, self = this;
    function add(list) {
      (list || []).forEach(function (f) {
        if (typeof f === 'string' && f && !seen[f]) { seen[f] = true; names.push(f); }
      });
    }
    if (typeof this.options.fields === 'function') {
      try { add(this.options.fields()); } catch (e) { /* the caller's list is optional */ }
    }
    if (this.options.scopeFields !== false) {
      var key = scopeKey(this.raw(), this.last.tokens);
      add(scopeFields(key, function (arrived) {
        if (self.comp && listOwner === self && scopeKey(self.raw(), self.last.tokens) === arrived) {
          self.complete(self.comp.forced, true);
        }
      }));
    }
    return names;
  };
  Editor.prototype.candidates = function (ctx) {
    var out = [];
    var typed = ctx.typed.toLowerCase();
    function add(label, insert) {
      if (label.toLowerCase().indexOf(typed) === 0) out.push({label: label, insert: insert});
    }
    if (ctx.where === 'value') return out;
    if (ctx.where === 'command') {
      vocab.commandList.forEach(function (c) { add(c, c + ' '); });
      return out;
    }
    var st = ctx.stage;
    if (!ctx.afterBy) {
      var opts = isSearchStage(st) ? TIME_OPTIONS : (vocab.options[st.command] || []);
      opts.forEach(function (o) { add(o, o + '='); });
    }
    this.fieldNames().forEach(function (f) { add(f, f); });
    if (!ctx.afterBy) {
      var fns = st.mode === 'eval' ? vocab.functionList : AGG_COMMANDS[st.command] ? vocab.aggregationList : [];
      fns.forEach(function (f) { add(f, f + '('); });
    }
    return out;
  };
  // Opens or refreshes the list; keep tells a refresh of an open list.
  Editor.prototype.complete = function (forced, keep) {
    var ctx = this.context();
    if (!ctx) { this.close(); return; }
    if (!forced && !keep) {
      var least = ctx.where === 'command' ? 1 : 2;
      if (ctx.typed.length < least) { this.close(); return; }
    }
    if (!forced && keep && !ctx.typed) { this.close(); return; }
    var items = this.candidates(ctx).slice(0, MAX_ITEMS);
    if (!items.length || (!forced && items.length === 1 && items[0].label === ctx.typed)) { this.close(); return; }
    var chosen = forced ? 0 : -1;
    if (this.comp && this.comp.chosen >= 0) {
      var label = this.comp.items[this.comp.chosen].label;
      for (var k = 0; k < items.length; k++) if (items[k].label === label) chosen = k;
    }
    this.comp = {items: items, chosen: chosen, start: ctx.start, caret: ctx.caret, forced: !!forced};
    this.show();
  };
  Editor.prototype.show = function () {
    var box = listBox(), self = this, comp = this.comp;
    if (listOwner && listOwner !== this) listOwner.close();
    listOwner = this;
    while (box.firstChild) box.removeChild(box.firstChild);
    listSeq++;
    comp.items.forEach(function (item, k) {
      var li = document.createElement('li');
      li.className = 'spl-item';
      li.id = 'spl-item-' + listSeq + '-' + k;
      li.setAttribute('role', 'option');
      li.setAttribute('data-index', String(k));
      li.setAttribute('aria-selected', k === comp.chosen ? 'true' : 'false');
      li.textContent = item.label;
      box.appendChild(li);
    });
    box.hidden = false;
    this.textarea.setAttribute('aria-expanded', 'true');
    this.markChosen();
    this.place();
  };
  Editor.prototype.markChosen = function () {
    var box = listBox(), comp = this.comp, ta = this.textarea;
    Array.prototype.forEach.call(box.children, function (li, k) {
      var on = k === comp.chosen;
      li.classList.toggle('active', on);
      li.setAttribute('aria-selected', on ? 'true' : 'false');
      if (on) {
        ta.setAttribute('aria-activedescendant', li.id);
        if (li.scrollIntoView) li.scrollIntoView({block: 'nearest'});
      }
    });
    if (comp.chosen < 0) ta.removeAttribute('aria-activedescendant');
  };
  Editor.prototype.place = function () {
    if (!this.comp) return;
    this.repaint(this.comp.caret);
    var box = listBox(), m = this.marker;
    if (!m) return;
    var r = m.getBoundingClientRect();
    var lineHeight = parseFloat(getComputedStyle(this.textarea).lineHeight) || r.height || 18;
    var h = box.offsetHeight, w = box.offsetWidth;
    var top = r.top + lineHeight;
    if (top + h > window.innerHeight - EDGE) top = r.top - h;
    top = Math.max(EDGE, Math.min(top, window.innerHeight - h - EDGE));
    var left = Math.max(EDGE, Math.min(r.left, window.innerWidth - w - EDGE));
    box.style.top = top + 'px';
    box.style.left = left + 'px';
  };
  Editor.prototype.close = function () {
    if (this.comp) this.comp = null;
    if (listOwner !== this) return;
    listOwner = null;
    var box = listBox();
    box.hidden = true;
    while (box.firstChild) box.removeChild(box.firstChild);
    this.textarea.setAttribute('aria-expanded', 'false');
    this.textarea.removeAttribute('aria-activedescendant');
  };
  Editor.prototype.accept = function (index) {
    var comp = this.comp;
    if (!comp || index < 0 || index >= comp.items.length) return;
    var ta = this.textarea, text = this.raw(), insert = comp.items[index].insert;
    var rest = text.slice(comp.caret);
    if (/ $/.test(insert) && /^[ \t\r\n]/.test(rest)) insert = insert.slice(0, -1);
    var caret = comp.start + insert.length;
    this.close();
    this.suppress = true;
    valueProp.set.call(ta, text.slice(0, comp.start) + insert + rest);
    ta.setSelectionRange(caret, caret);
    ta.dispatchEvent(new Event('input', {bubbles: true}));
    this.suppress = false;
  };
  Editor.prototype.keydown = function (ev) {
    if (ev.key === ' ' && ev.ctrlKey) {
      ev.preventDefault();
      this.complete(true, false);
      return;
    }
    var comp = this.comp;
    if (!comp || listOwner !== this) return;
    var n = comp.items.length;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (comp.chosen < 0) comp.chosen = ev.key === 'ArrowDown' ? 0 : n - 1;
      else comp.chosen = (comp.chosen + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
      this.markChosen();
    } else if ((ev.key === 'Tab' || ev.key === 'Enter') && !ev.shiftKey) {
      if (comp.chosen >= 0) {
        ev.preventDefault();
        this.accept(comp.chosen);
      } else this.close();
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      this.close();
    } else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight' || ev.key === 'Home' || ev.key === 'End' ||
               ev.key === 'PageUp' || ev.key === 'PageDown') {
      this.close();
    }
  };

  function attach(textarea, options) {
    for (var k = 0; k < editors.length; k++) if (editors[k].textarea === textarea) return editors[k];
    var ed = new Editor(textarea, options);
    editors.push(ed);
    return ed;
  }

  window.OrvanelEditor = {attach: attach, scan: scan, loadVocab: loadVocab, charIndex: charIndex};
})();
