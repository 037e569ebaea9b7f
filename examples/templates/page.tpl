{{#include "header.tpl"}}
<form action="{{ CGI.ScriptName }}">
  <input name="q" value="{{ Query.q }}">
  <button>Search</button>
</form>
{{#if Query.q}}
<p>You searched for <b>{{ Query.q }}</b>.
  <a href="https://example.com/search?q={{ Query.q }}">Search elsewhere</a></p>
{{/if}}
<ul>
{{#each v in Query}}
  <li>{{ v.__name }} = {{ v }}{{#if v.__last}} (the last one){{/if}}</li>
{{#else}}
  <li>No query values.</li>
{{/each}}
</ul>
{{#include "footer.tpl"}}
