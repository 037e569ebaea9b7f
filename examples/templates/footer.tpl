<script>var query = "{{ Query.q }}";</script>
</body>
</html>
