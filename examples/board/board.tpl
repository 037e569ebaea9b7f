<!DOCTYPE html>
{{! The board: the form, a problem with the last post if there was one, and
    the messages newest first. The engine escapes every value for the place
    it lands in (text, attribute, URL); the message text goes through
    text_html, which escapes it and turns links into anchors. }}
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Message board</title>
  <style>
    body { font: 16px/1.45 system-ui, sans-serif; margin: 0; background: #f4f4f1; color: #222; }
    main { max-width: 44rem; margin: 0 auto; padding: 1rem; }
    h1 { font-size: 1.6rem; margin: 0.5rem 0 1rem; }
    form, article { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 1rem; margin-bottom: 1rem; }
    label { display: block; margin-bottom: 0.7rem; font-weight: 600; }
    input[type=text], textarea { display: block; width: 100%; box-sizing: border-box; font: inherit; padding: 0.4rem; margin-top: 0.2rem; }
    fieldset { border: 1px dashed #ccc; margin: 0 0 0.8rem; }
    fieldset input { display: block; margin: 0.3rem 0; }
    button { font: inherit; padding: 0.4rem 1.2rem; }
    .problem { background: #fde8e8; border: 1px solid #e0a0a0; border-radius: 6px; padding: 0.7rem 1rem; }
    article header { color: #666; font-size: 0.9rem; margin-bottom: 0.4rem; }
    article header strong { color: #222; }
    .files { margin: 0.6rem 0 0; padding-left: 1.2rem; font-size: 0.95rem; }
    .empty { color: #666; }
  </style>
</head>
<body>
<main>
  <h1>Message board</h1>

  {{#if Page.Problem}}
  <p class="problem" role="alert">{{ Page.Problem }}</p>
  {{/if}}

  <form method="post" enctype="multipart/form-data" action="{{ CGI.ScriptName }}">
    <input type="hidden" name="csrf_token" value="{{ Page.Token }}">
    <label>Your name
      <input type="text" name="name" maxlength="80" autocomplete="name" value="{{ Page.Name }}">
    </label>
    <label>Message
      <textarea name="text" rows="5" required>{{ Page.Text }}</textarea>
    </label>
    <fieldset>
      <legend>Attachments (optional, up to {{ Page.MaxAttachment }} each)</legend>
      <input type="file" name="attachment.0">
      <input type="file" name="attachment.1">
      <input type="file" name="attachment.2">
    </fieldset>
    <button type="submit">Post</button>
  </form>

  {{#each m in Board.Messages}}
  <article id="message-{{ m.__name }}">
    <header>
      <strong class="name">{{ m.Name }}</strong>
      wrote on {{ m.Date.year }}-{{ m.Date.mon }}-{{ m.Date.mday }}
      at {{ m.Date.hour }}:{{ m.Date.min }}&nbsp;{{#if m.Date.am}}am{{#else}}pm{{/if}}
      (UTC{{ m.Date.tzoffset }})
    </header>
    <div class="text">{{ m.Text | text_html }}</div>
    {{#if m.Files}}
    <ul class="files">
      {{#each f in m.Files}}
      <li><a href="{{ CGI.ScriptName }}/file?m={{ m.__name }}&amp;f={{ f.__name }}">{{ f.Name }}</a>
        <span class="size">({{ f.Size }})</span></li>
      {{/each}}
    </ul>
    {{/if}}
  </article>
  {{#else}}
  <p class="empty">No messages yet: be the first.</p>
  {{/each}}
</main>
</body>
</html>
